/*
 * Carries one LAN connection, TCP or UDP, with all socket work serialized on a strand. The public
 * methods post to that strand; only write() and pendingBytes() touch the queue directly, under a
 * mutex. pump() moves queued payloads to inflight and writes them one by one, while read()
 * delivers one chunk and then waits for resume(). The link ends through fail(), which reports it,
 * or silently through shut(), reached directly or after finish() has half-closed the stream.
 * Handlers hold the Impl, so it outlives the LanLink until they have run.
 */
#include "tunnel/lan_link.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <deque>
#include <mutex>

namespace kx::tunnel {

namespace {
constexpr auto kGracefulLimit = std::chrono::seconds(5);
}

struct LanLink::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, LanLinkOptions o, Events e)
      : strand(asio::make_strand(io)), tcp(strand), udp(strand), timer(strand), opts(o), events(std::move(e)) {}

  // Declared first because the sockets and the timer are built from it.
  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::tcp::socket tcp;
  asio::ip::udp::socket udp;
  asio::steady_timer timer;
  const LanLinkOptions opts;
  const Events events;
  std::string readBuf;

  // Strand only.
  bool connected = false, closed = false, paused = false, writing = false, draining = false;
  // reading marks a read under way, whereas paused only forbids starting another.
  bool reading = false, sentFin = false;
  // The front is the buffer being written, so it must stay until the write's handler has run.
  std::deque<std::string> inflight;

  std::mutex mtx;  // the queue is filled from the visit's thread
  std::deque<std::string> queue;
  // Counts queue and inflight together, guarded by mtx.
  std::size_t pending = 0;

  void start(const asio::ip::address_v4& address, std::uint16_t port) {
    asio::post(strand, [self = shared_from_this(), address, port] { self->begin(address, port); });
  }

  void begin(const asio::ip::address_v4& address, std::uint16_t port) {
    // close() may have been posted before this ran.
    if (closed) return;
    std::error_code ec;
    if (opts.udp) {
      // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
      readBuf.resize(65536);
      udp.open(asio::ip::udp::v4(), ec);
      if (!ec) udp.connect(asio::ip::udp::endpoint(address, port), ec);
      if (ec) return fail(ec.value());
      connected = true;
      read();
      pump();
      return;
    }
    readBuf.resize(opts.readChunk);
    timer.expires_after(opts.connectLimit);
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      // cancel() cannot recall a handler that is already queued, hence the test of connected.
      if (!ec && !self->connected) self->fail(ETIMEDOUT);
    });
    tcp.async_connect(asio::ip::tcp::endpoint(address, port), [self = shared_from_this()](const std::error_code& ec) {
      if (self->closed) return;
      if (ec) return self->fail(ec.value());
      self->timer.cancel();
      std::error_code ignored;
      self->tcp.set_option(asio::ip::tcp::no_delay(true), ignored);
      self->connected = true;
      if (self->events.connected) self->events.connected();
      self->read();
      // Sends what write() queued while the connect was still under way.
      self->pump();
    });
  }

  void read() {
    if (closed || paused || draining) return;
    paused = true;  // one read at a time; resume() allows the next
    reading = true;
    auto done = [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
      self->reading = false;
      if (self->closed) return;
      if (self->sentFin) return ec ? self->shut() : self->discard();
      // What arrives while the queue is still being written out is dropped, and no new read
      // starts; finish() takes up reading later.
      if (self->draining) return;
      if (self->opts.udp) {
        // A connected UDP socket reports an earlier ICMP error here; the service may come later.
        if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) {
          self->paused = false;
          return self->read();
        }
        if (ec) return self->fail(ec.value());
        if (n == 0 || n > self->opts.maxDatagram) {  // not to be relayed whole: dropped
          self->paused = false;
          return self->read();
        }
      } else if (ec) {
        // An orderly end by the service is reported as error 0.
        return self->fail(ec == asio::error::eof ? 0 : ec.value());
      }
      if (self->events.received) self->events.received(self->readBuf.substr(0, n));
    };
    if (opts.udp) udp.async_receive(asio::buffer(readBuf), done);
    else tcp.async_read_some(asio::buffer(readBuf), done);
  }

  void pump() {
    // One write at a time: overlapping async_write calls could mix their bytes in the stream.
    if (closed || !connected || writing) return;
    {
      std::lock_guard l(mtx);
      while (!queue.empty()) {
        inflight.push_back(std::move(queue.front()));
        queue.pop_front();
      }
    }
    if (inflight.empty()) {
      if (draining) finish();
      return;
    }
    writing = true;
    auto done = [self = shared_from_this()](const std::error_code& ec, std::size_t) {
      self->writing = false;
      if (self->closed) return;
      {
        std::lock_guard l(self->mtx);
        self->pending -= std::min(self->pending, self->inflight.front().size());
      }
      self->inflight.pop_front();
      // A datagram the LAN refused is lost as UDP datagrams are; a stream error ends the link.
      if (ec && !self->opts.udp) return self->fail(ec.value());
      self->pump();
    };
    // Each payload becomes one datagram, so its boundaries are kept.
    if (opts.udp) udp.async_send(asio::buffer(inflight.front()), done);
    else asio::async_write(tcp, asio::buffer(inflight.front()), done);
  }

  void fail(int error) {
    if (closed) return;
    // shut() comes first so that closed is already set when the event runs; a second failure then
    // returns early and the event fires at most once.
    shut();
    if (events.closed) events.closed(error);
  }

  // After the last write: our FIN, then whatever the service still says is read and dropped until
  // its own close, so that no reset cuts off what it has not read yet.
  void finish() {
    if (closed) return;
    if (opts.udp) return shut();
    std::error_code ec;
    tcp.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) return shut();
    sentFin = true;
    if (!reading) discard();  // else the read under way carries on with it
  }

  void discard() {
    reading = true;
    tcp.async_read_some(asio::buffer(readBuf), [self = shared_from_this()](const std::error_code& ec, std::size_t) {
      self->reading = false;
      if (self->closed) return;
      if (ec) return self->shut();
      self->discard();
    });
  }

  // Closing the sockets ends the outstanding operations; their handlers see closed and return.
  // inflight is left alone because a write may still refer to its front.
  void shut() {
    closed = true;
    timer.cancel();
    std::error_code ec;
    tcp.close(ec);
    udp.close(ec);
    std::lock_guard l(mtx);
    queue.clear();
    pending = 0;
  }
};

std::shared_ptr<LanLink> LanLink::create(asio::io_context& io, LanLinkOptions options, Events events) {
  return std::make_shared<LanLink>(io, options, std::move(events));
}

LanLink::LanLink(asio::io_context& io, LanLinkOptions options, Events events)
    : impl_(std::make_shared<Impl>(io, options, std::move(events))) {}

LanLink::~LanLink() { close(false); }

void LanLink::start(const asio::ip::address_v4& address, std::uint16_t port) { impl_->start(address, port); }

bool LanLink::write(std::string payload) {
  if (payload.empty()) return true;
  {
    std::lock_guard l(impl_->mtx);
    // With the default limit of 8388608 and 8388000 bytes pending, 608 more are accepted and 609
    // are refused whole.
    if (impl_->pending + payload.size() > impl_->opts.maxPending) return false;
    impl_->pending += payload.size();
    impl_->queue.push_back(std::move(payload));
  }
  asio::post(impl_->strand, [impl = impl_] { impl->pump(); });
  return true;
}

std::size_t LanLink::pendingBytes() const {
  std::lock_guard l(impl_->mtx);
  return impl_->pending;
}

// Meant to be called once per received event: read() checks paused, not reading, so a call during
// a read would start a second one into the same buffer. Before the connect it only clears the
// flag.
void LanLink::resume() {
  asio::post(impl_->strand, [impl = impl_] {
    impl->paused = false;
    if (impl->connected) impl->read();
  });
}

void LanLink::close(bool graceful) {
  asio::post(impl_->strand, [impl = impl_, graceful] {
    if (impl->closed) return;
    // Before the connect is done there is nothing to drain to, so even a graceful close ends at
    // once.
    if (!graceful || !impl->connected) return impl->shut();
    impl->draining = true;
    impl->paused = true;  // nothing more is read for a visitor that has gone
    // The same limit covers writing the queue and waiting for the service's own close.
    impl->timer.expires_after(kGracefulLimit);
    impl->timer.async_wait([impl](const std::error_code& ec) {
      if (!ec) impl->shut();
    });
    // Reaches finish() at once when nothing is queued; otherwise the last write's handler does.
    impl->pump();
  });
}

}  // namespace kx::tunnel
