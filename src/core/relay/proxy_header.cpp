/*
 * Builds the header as a string and leaves sending it to the caller. proxyHeader picks the builder
 * by version, and both builders switch to IPv6 as soon as either address is IPv6, passing both
 * through asV6 so the two ends share one family.
 */
#include "core/relay/proxy_header.h"

namespace kx::relay {

namespace {

asio::ip::address_v6 asV6(const asio::ip::address& a) {
  return a.is_v6() ? a.to_v6() : asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
}

}  // namespace

std::string proxyV1(const ProxyEndpoints& e) {
  if (e.transport != Transport::Tcp) return "PROXY UNKNOWN\r\n";
  const bool v6 = e.source.is_v6() || e.destination.is_v6();
  std::string line = v6 ? "PROXY TCP6 " : "PROXY TCP4 ";
  line += v6 ? asV6(e.source).to_string() : e.source.to_string();
  line += ' ';
  line += v6 ? asV6(e.destination).to_string() : e.destination.to_string();
  line += ' ';
  line += std::to_string(e.sourcePort);
  line += ' ';
  line += std::to_string(e.destinationPort);
  line += "\r\n";
  return line;
}

std::string proxyV2(const ProxyEndpoints& e) {
  static constexpr char kSignature[] = "\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A";
  const bool v6 = e.source.is_v6() || e.destination.is_v6();
  // The explicit 12 is needed because the fifth signature byte is zero, where a plain C-string
  // copy would stop.
  std::string out(kSignature, 12);
  out.push_back('\x21');  // version 2, command PROXY
  const unsigned family = v6 ? 0x20 : 0x10;
  const unsigned protocol = e.transport == Transport::Udp ? 0x02 : 0x01;
  out.push_back(static_cast<char>(family | protocol));
  // Counts only what follows: two 16-byte or 4-byte addresses plus 4 bytes of ports.
  const std::uint16_t length = v6 ? 36 : 12;
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  auto put = [&](const auto& bytes) { out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size()); };
  if (v6) {
    put(asV6(e.source).to_bytes());
    put(asV6(e.destination).to_bytes());
  } else {
    put(e.source.to_v4().to_bytes());
    put(e.destination.to_v4().to_bytes());
  }
  for (std::uint16_t port : {e.sourcePort, e.destinationPort}) {
    // High byte first, so 443 goes out as 01 BB.
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port));
  }
  return out;
}

std::string proxyHeader(std::uint8_t version, const ProxyEndpoints& e) {
  if (version == 1) return proxyV1(e);
  if (version == 2) return proxyV2(e);
  // Any other version also yields an empty string, not an error.
  return {};
}

}  // namespace kx::relay
