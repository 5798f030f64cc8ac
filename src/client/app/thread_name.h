#pragma once
#include <pthread.h>

#include <string>

namespace kx::client {

/// Names the calling thread for debuggers and `top -H` (at most 15 characters are kept).
inline void nameThisThread(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace kx::client
