/*
 * Holds the groundwork of the UDP objects: address resolution, socket setup, datagram sending,
 * connection IDs and names for close reasons. Endpoints are resolved first, and the local one then
 * decides the family in which openBound opens the socket. Failures come back as error codes,
 * except in sendDatagram, which drops them.
 */
#include "core/net/udp_detail.h"

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <sys/socket.h>

namespace kx::net {

const char* toString(CloseReason reason) {
  switch (reason) {
    case CloseReason::Local: return "local";
    case CloseReason::Remote: return "remote";
    case CloseReason::Timeout: return "timeout";
    case CloseReason::Oversize: return "oversize";
    case CloseReason::Protocol: return "protocol";
    case CloseReason::Handshake: return "handshake";
    case CloseReason::Error: return "error";
    case CloseReason::Backlog: return "backlog";
  }
  return "?";
}

namespace detail {

ConnId nextConnId() {
  static std::atomic<ConnId> counter{0};
  // Incrementing before the read makes the first ID 1, and the atomic keeps IDs distinct when
  // several servers accept at once.
  return ++counter;
}

std::error_code resolveUdp(const std::string& host, std::uint16_t port, asio::ip::udp::endpoint& out,
                           const asio::ip::udp* family) {
  std::error_code ec;
  // A numeric host is settled here without a lookup, whatever family asks for, and an empty one
  // becomes the IPv4 any address. Only a name reaches the resolver below, which blocks the calling
  // thread.
  const auto addr = asio::ip::make_address(host.empty() ? std::string("0.0.0.0") : host, ec);
  if (!ec) {
    out = {addr, port};
    return {};
  }
  asio::io_context io;
  asio::ip::udp::resolver resolver(io);
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return ec;
  bool found = false;
  for (const auto& r : results) {
    // The first result is a fallback until one of the wanted family turns up. With results v6, v4
    // and v4 wanted, out is first the v6 endpoint and then the v4 one.
    if (!found || (family && r.endpoint().protocol() == *family)) {
      out = r.endpoint();
      found = true;
      if (!family || r.endpoint().protocol() == *family) break;
    }
  }
  return found ? std::error_code{} : std::make_error_code(std::errc::host_unreachable);
}

std::error_code openBound(asio::ip::udp::socket& sock, const asio::ip::udp::endpoint& local, const UdpSettings& s) {
  const int reusePolicy = s.reusePolicy;
  std::error_code ec;
  sock.open(local.protocol(), ec);
  if (ec) return ec;
  if (s.socketBuffer > 0) {  // best effort: the system may cap it
    std::error_code ignored;
    // Capped at 2^30 so that the value fits an int.
    const int size = static_cast<int>(std::min<std::size_t>(s.socketBuffer, 1u << 30));
    sock.set_option(asio::socket_base::receive_buffer_size(size), ignored);
    sock.set_option(asio::socket_base::send_buffer_size(size), ignored);
  }
  // Reuse options have to be set before bind to have an effect on it. Policy 1 sets SO_REUSEADDR;
  // 2 and above add SO_REUSEPORT.
  if (reusePolicy >= 1) sock.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && reusePolicy >= 2) {
    const int one = 1;
    if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      ec = std::error_code(errno, std::system_category());
  }
  if (!ec) sock.bind(local, ec);
  // The receive loops read until the socket would block; a blocking socket would hold up the
  // strand once it ran empty.
  if (!ec) sock.non_blocking(true, ec);
  if (ec) {
    std::error_code ignored;
    sock.close(ignored);
  }
  return ec;
}

void sendDatagram(asio::ip::udp::socket& sock, std::string_view data, const asio::ip::udp::endpoint* to) {
  std::error_code ec;
  if (to)
    sock.send_to(asio::buffer(data.data(), data.size()), *to, 0, ec);
  else
    sock.send(asio::buffer(data.data(), data.size()), 0, ec);
  // A full buffer or an ICMP error reported late: the datagram is lost, as it may be anyway.
}

std::error_code resolveClientEndpoints(const std::string& host, std::uint16_t port, const std::string& bindAddress,
                                       std::uint16_t localPort, asio::ip::udp::endpoint& remote,
                                       asio::ip::udp::endpoint& local) {
  if (auto ec = resolveUdp(host, port, remote)) return ec;
  if (!bindAddress.empty()) return resolveUdp(bindAddress, localPort, local);
  // The socket is opened in the local address's family, so that has to match the remote's for
  // connect to work.
  local = {remote.protocol() == asio::ip::udp::v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                     : asio::ip::address(asio::ip::address_v4::any()),
           localPort};
  return {};
}

}  // namespace detail
}  // namespace kx::net
