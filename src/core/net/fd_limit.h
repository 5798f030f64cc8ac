#pragma once
// Programs that carry many connections (the service's edges, q7tunnel) each need a descriptor per
// socket; the usual soft limit of 1,024 would refuse connections long before anything else runs out.
#include <cstdint>
#include <string>

namespace kx::net {

/// Raises the soft limit on open files to the hard limit. Returns a line for the log (Chinese)
/// when the limit stays below `wanted`, else an empty string.
std::string raiseOpenFileLimit(std::uint64_t wanted = 8192);

}  // namespace kx::net
