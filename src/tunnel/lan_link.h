#pragma once
// One connection from this device to a room's service on the LAN, on behalf of one connection
// of a P2P visitor: a TCP stream, or for UDP rooms a UDP socket of its own whose datagrams are
// kept whole. Reads are paced by the visit: after each read the link waits for resume(), so a
// slow channel towards the visitor holds the LAN side back instead of piling up memory.
#include <cstddef>

#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kx::tunnel {

struct LanLinkOptions {
  bool udp = false;
  std::size_t readChunk = 16 * 1024;       ///< TCP: bytes asked for per read
  std::size_t maxDatagram = 65507;         ///< UDP: larger datagrams from the LAN are dropped
  std::size_t maxPending = 8u << 20;       ///< bytes waiting to be written before write() refuses
  std::chrono::milliseconds connectLimit{10000};
};

class LanLink : public std::enable_shared_from_this<LanLink> {
public:
  /// Events run on the I/O pool's threads and must not block. None runs after close().
  struct Events {
    std::function<void()> connected;                 ///< TCP connect done (UDP: never)
    std::function<void(std::string data)> received;  ///< one read; the next waits for resume()
    std::function<void(int error)> closed;           ///< the LAN side ended (or never connected)
  };

  static std::shared_ptr<LanLink> create(asio::io_context& io, LanLinkOptions options, Events events);
  LanLink(asio::io_context& io, LanLinkOptions options, Events events);
  ~LanLink();

  void start(const asio::ip::address_v4& address, std::uint16_t port);
  /// Queues payload for the LAN side (written once connected). False when the backlog would pass
  /// maxPending: the caller gives the connection up.
  bool write(std::string payload);
  /// Bytes queued and not yet written to the LAN side.
  std::size_t pendingBytes() const;
  /// Lets the next read go ahead.
  void resume();
  /// Ends the link without a closed event. graceful: what is queued is written first (for a few
  /// seconds at most).
  void close(bool graceful);

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kx::tunnel
