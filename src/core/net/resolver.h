#pragma once
// Host name to IPv4 text, as the failover and the P2P code need it.
#include <string>

namespace kx::net {

/// SYS_GetIPAddress: the first IPv4 address of host as dotted text; dotted IPv4 input is returned
/// as given; "0.0.0.0" when the name does not resolve. Blocks while the system resolver works.
std::string resolve(const std::string& host);

}  // namespace kx::net
