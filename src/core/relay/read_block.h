#pragma once
// Relayed sockets are read only once ready, into one block of the reading thread: an idle
// connection holds no read buffer, and a busy one is read in large blocks.
#include <asio/error.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <system_error>

namespace kx::relay {

inline constexpr std::size_t kReadBlock = 256 * 1024;
/// A read asks for at least this much even when the stream's credit is smaller.
inline constexpr std::size_t kMinRead = 16 * 1024;

/// Bytes waiting for a slow socket are joined into writes of at most this much: fewer, larger
/// writes, while credit still goes back in steps well below a stream's window.
inline constexpr std::size_t kJoinLimit = 256 * 1024;

inline std::span<char> readBlock() {
  thread_local std::unique_ptr<char[]> block(new char[kReadBlock]);
  return {block.get(), kReadBlock};
}

inline bool wouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace kx::relay
