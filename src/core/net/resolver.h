#pragma once
// Host name to IPv4 text, as the failover and the P2P code need it.
#include <string>

namespace kx::net {

/// SYS_GetIPAddress: the first IPv4 address of host as dotted text; dotted IPv4 input is returned
/// as given; "0.0.0.0" when the name does not resolve. Blocks while the system resolver works.
std::string resolve(const std::string& host);

/// This machine's address on its LAN: the first IPv4 address of an interface that is up and not
/// a loopback, a private one preferred; "127.0.0.1" when there is none.
std::string lanAddress();

}  // namespace kx::net
