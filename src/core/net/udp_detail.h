#pragma once
// Helpers shared by the UDP and ARQ objects; not part of the public interface.
#include "core/net/udp_types.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <future>
#include <string>
#include <system_error>

namespace kx::net::detail {

using Strand = asio::strand<asio::io_context::executor_type>;

/// Runs `f` on the strand and waits for it; inline when already on it (or when the context no
/// longer runs, so that a late destructor cannot hang).
template <class F>
void runSync(Strand& strand, F&& f) {
  if (strand.running_in_this_thread() || strand.get_inner_executor().context().stopped()) {
    f();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(strand, [&] {
    f();
    done.set_value();
  });
  fut.wait();
}

/// Milliseconds of the monotonic clock, wrapping at 32 bits like the ARQ timestamps.
inline std::uint32_t nowMs() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

/// Process-wide connection IDs, never 0.
ConnId nextConnId();

/// Resolves host (numeric or name) to one endpoint, preferring `family` when given (v4/v6).
std::error_code resolveUdp(const std::string& host, std::uint16_t port, asio::ip::udp::endpoint& out,
                           const asio::ip::udp* family = nullptr);
/// A client's remote endpoint and the local one it binds (empty bindAddress = any address of the
/// remote's family).
std::error_code resolveClientEndpoints(const std::string& host, std::uint16_t port, const std::string& bindAddress,
                                       std::uint16_t localPort, asio::ip::udp::endpoint& remote,
                                       asio::ip::udp::endpoint& local);

/// Opens `sock` for `local`'s family, applies the reuse policy and buffer size, binds and makes
/// it non-blocking.
std::error_code openBound(asio::ip::udp::socket& sock, const asio::ip::udp::endpoint& local, const UdpSettings& s);

/// Datagrams taken per receive completion: draining the socket without a handler round trip
/// per datagram keeps a burst from overflowing the receive buffer.
inline constexpr int kReceiveBatch = 64;

/// Best-effort datagram send on a non-blocking socket: a full send buffer drops it, as UDP may.
void sendDatagram(asio::ip::udp::socket& sock, std::string_view data, const asio::ip::udp::endpoint* to);

}  // namespace kx::net::detail
