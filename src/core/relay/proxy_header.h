#pragma once
// PROXY protocol headers (haproxy's proxy-protocol text, versions 1 and 2) that tell a LAN
// service which outside address a relayed connection came from.
#include "core/relay/frame.h"

#include <asio/ip/address.hpp>

#include <cstdint>
#include <string>

namespace kx::relay {

struct ProxyEndpoints {
  Transport transport = Transport::Tcp;
  asio::ip::address source;  ///< the outside user
  std::uint16_t sourcePort = 0;
  asio::ip::address destination;  ///< the public address the user connected to
  std::uint16_t destinationPort = 0;
};

/// Version 1 text line, e.g. "PROXY TCP4 1.2.3.4 5.6.7.8 40000 443\r\n". Version 1 has no word
/// for UDP, so a UDP flow gets "PROXY UNKNOWN\r\n". A mixed IPv4/IPv6 pair is written as TCP6
/// with the IPv4 end mapped.
std::string proxyV1(const ProxyEndpoints& e);
/// Version 2 binary header: signature, PROXY command, family TCP/UDP over IPv4/IPv6, addresses
/// and ports in network order. A mixed pair is written as IPv6 with the IPv4 end mapped.
std::string proxyV2(const ProxyEndpoints& e);
/// The header of the version the room chose (1 or 2); empty for 0.
std::string proxyHeader(std::uint8_t version, const ProxyEndpoints& e);

}  // namespace kx::relay
