/*
 * Runs TCP connections on an asio io_context: each Session does its connecting, reading, writing
 * and closing on its own strand, while TcpEngine keeps the sessions by ID. Data to send is framed
 * on the caller's thread, queued under a lock and written by doWrite(); received data goes from
 * onRead() through the optional decoder to onReceive. User callbacks pass a gate that drops those
 * of a stopped or earlier run. A session ends in closeNow(), which reports the close and then
 * takes it out of the map. open() must come before listen() or connect(), which refuse otherwise.
 */
#include "core/net/tcp_engine.h"

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <future>
#include <vector>

namespace kx::net::detail {

using asio::ip::tcp;

namespace {

// How long a graceful disconnect waits for the peer's FIN after our own before closing anyway.
constexpr auto kLingerLimit = std::chrono::seconds(5);
constexpr ConnId kMaxConnId = 9'999'999'999ULL;  // IDs are sent as 10 decimal digits

// Must run before bind, where the kernel looks at these options. Address sets SO_REUSEADDR to 1
// and SO_REUSEPORT to 0; AddressAndPort sets both to 1, None both to 0.
template <class Socket>
void applyReuse(Socket& s, ReusePolicy p, std::error_code& ec) {
  s.set_option(asio::socket_base::reuse_address(p != ReusePolicy::None), ec);
  if (ec) return;
  const int on = p == ReusePolicy::AddressAndPort ? 1 : 0;
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    ec = std::error_code(errno, std::system_category());
}

void applyConnected(tcp::socket& s, const SocketOptions& o) {
  std::error_code ec;  // best effort: a refused option does not end the connection
  const bool keepAlive = o.keepAliveTimeMs != 0 && o.keepAliveIntervalMs != 0;
  s.set_option(asio::socket_base::keep_alive(keepAlive), ec);
  if (keepAlive) {
    // The socket options take whole seconds: 20000 ms becomes 20, 1500 ms becomes 1, and 500 ms
    // would become 0, which is raised to 1.
    const int idle = std::max<int>(1, static_cast<int>(o.keepAliveTimeMs / 1000));
    const int intvl = std::max<int>(1, static_cast<int>(o.keepAliveIntervalMs / 1000));
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  }
  s.set_option(tcp::no_delay(o.noDelay), ec);
}

Endpoint toEndpoint(const tcp::endpoint& ep) { return {ep.address().to_string(), ep.port()}; }

}  // namespace

// The acceptor and its retry timer share one executor, a strand made in listen(), so accepting,
// retrying and closing never overlap.
struct Acceptor {
  explicit Acceptor(const asio::any_io_executor& ex) : a(ex), retry(ex) {}
  tcp::acceptor a;
  asio::steady_timer retry;
};

// One connection from its first connect or accept step to its close. Public calls may come from
// other threads: they touch only atomics and mutex-guarded fields and post the rest to the strand.
// Each handler holds a shared_ptr to the session, so it outlives its removal from the engine's map
// until the last handler has run.
class Session : public std::enable_shared_from_this<Session> {
public:
  Session(std::shared_ptr<TcpEngine> eng, ConnId id, std::uint64_t run, tcp::socket sock,
          const SocketOptions& o, const std::optional<PackOptions>& framing, std::intptr_t extra,
          std::optional<std::uint32_t> acceptedFrom = std::nullopt)
      : id(id), run(run), acceptedFrom(acceptedFrom), extra(extra), engine_(std::move(eng)), socket_(std::move(sock)),
        timer_(socket_.get_executor()), opts_(o), framing_(framing),
        readSize_(std::max<std::size_t>(o.readBufferSize, 1)),
        readBuf_(std::make_unique_for_overwrite<char[]>(readSize_)) {
    if (framing_) decoder_.emplace(*framing_);
  }

  const ConnId id;
  const std::uint64_t run;
  const std::optional<std::uint32_t> acceptedFrom;  // counted against the per-address cap
  std::atomic<std::intptr_t> extra;

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // session. A dotted IPv4 address connects directly; other text goes through the resolver, and a
  // failed or empty lookup ends the session as a Connect error.
  void startConnect(std::string host, std::uint16_t port) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), host = std::move(host), port] {
      if (self->closed_) return;
      std::error_code ec;
      const auto addr = asio::ip::make_address_v4(host, ec);
      if (!ec) return self->connectTo(tcp::endpoint(addr, port));
      self->resolver_.emplace(self->socket_.get_executor());
      self->resolver_->async_resolve(
          tcp::v4(), host, std::to_string(port),
          [self](const std::error_code& ec, const tcp::resolver::results_type& results) {
            if (self->closed_) return;
            if (ec || results.empty())
              return self->closeNow(SocketOp::Connect, ec ? ec.value() : EHOSTUNREACH, false);
            self->connectTo(results.begin()->endpoint());
          });
    });
  }

  void startAccepted() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->closed_) self->established();
    });
  }

  // Callable from any thread. True means queued, not delivered; a later write failure shows up as
  // onClose with SocketOp::Send. Without framing, empty data succeeds and queues nothing.
  bool send(std::string_view data) {
    if (!connected_.load() || closing_.load()) return false;
    std::string frame;
    if (framing_) {
      if (!appendPack(frame, data, *framing_)) return false;
    } else {
      if (data.empty()) return true;
      frame.assign(data);
    }
    bool kick = false;
    {
      std::lock_guard l(sendMtx_);
      // Checked again under the lock, because requestClose() and closeNow() set closing_ while
      // holding it: after that no frame can slip into the queue.
      if (closing_.load()) return false;
      // Compares with the room left, and std::min keeps the subtraction from wrapping. With a
      // bound of 16777216 and 16777000 pending, 216 bytes are left: a frame of 216 fits, one of
      // 217 closes the connection.
      if (frame.size() > opts_.maxSendQueue - std::min(opts_.maxSendQueue, pending_.load())) {
        closing_ = true;  // later sends fail at once; what is queued is dropped with the socket
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
          self->closeNow(SocketOp::Send, kSendQueueFullError, false);
        });
        return false;
      }
      pending_ += frame.size();
      queue_.push_back(std::move(frame));
      // Only the send that finds the writer idle posts doWrite(). writing_ then stays true until
      // doWrite() sees an empty queue under the same lock, so no frame is left behind and two
      // writes never overlap.
      if (!writing_) writing_ = kick = true;
    }
    if (kick) asio::post(socket_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
    return true;
  }

  /// limit (graceful only, 0 = none): the session is closed at once when it has not ended by then.
  void requestClose(bool force, std::chrono::milliseconds limit = {}) {
    {
      std::lock_guard l(sendMtx_);
      // From here on the queue can only shrink, which lets a graceful close drain it to the end.
      closing_ = true;
    }
    asio::post(socket_.get_executor(), [self = shared_from_this(), force, limit] {
      if (force) self->closeNow(SocketOp::Close, 0, false);
      else self->beginGraceful(limit);
    });
  }

  std::size_t pendingBytes() const { return pending_.load(); }

  void pauseReceive(bool paused) {
    readPaused_ = paused;
    if (paused) return;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      // A read is started only if the loop really stopped. When a pause is lifted before onRead()
      // noticed it, the loop is still going, and a second read would run beside the first on the
      // same buffer.
      if (self->closed_ || !self->readStalled_ || self->readPaused_.load()) return;
      self->readStalled_ = false;
      self->doRead();
    });
  }

  bool isConnected() const { return connected_.load() && !closing_.load(); }

  std::optional<Endpoint> local() const {
    std::lock_guard l(infoMtx_);
    return local_;
  }
  std::optional<Endpoint> remote() const {
    std::lock_guard l(infoMtx_);
    return remote_;
  }

private:
  void connectTo(const tcp::endpoint& ep) {
    {
      std::lock_guard l(infoMtx_);
      // Stored before the attempt, so remoteAddress() already has an answer in the onClose of a
      // failed connect.
      remote_ = toEndpoint(ep);
    }
    socket_.async_connect(ep, [self = shared_from_this()](const std::error_code& ec) {
      if (self->closed_) return;
      if (ec) return self->closeNow(SocketOp::Connect, ec.value(), false);
      self->established();
    });
  }

  void established() {
    applyConnected(socket_, opts_);
    std::error_code ec1, ec2;
    const auto l = socket_.local_endpoint(ec1);
    const auto r = socket_.remote_endpoint(ec2);
    if (ec1 || ec2) return closeNow(SocketOp::Connect, (ec1 ? ec1 : ec2).value(), false);
    {
      std::lock_guard g(infoMtx_);
      local_ = toEndpoint(l);
      remote_ = toEndpoint(r);
    }
    // The order matters: connected_ and the hook come before onConnect, so a send from that
    // callback is accepted, and the first read starts after it, so onReceive cannot come earlier.
    connected_ = true;
    if (engine_->hooks_.connected) engine_->hooks_.connected(id, run);
    invoke([&](const TcpEvents& ev) {
      if (ev.onConnect) ev.onConnect(id);
    });
    doRead();
  }

  template <class F>
  void invoke(F&& f) {
    std::shared_ptr<const TcpEvents> ev;
    if (!engine_->enter(run, ev)) return;
    struct Leave {
      TcpEngine* e;
      ~Leave() { e->leave(); }
    } leave{engine_.get()};
    f(*ev);
  }

  void deliver(std::string_view data) {
    invoke([&](const TcpEvents& ev) {
      if (ev.onReceive) ev.onReceive(id, data);
    });
  }

  void doRead() {
    socket_.async_read_some(asio::buffer(readBuf_.get(), readSize_),
                            [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                              self->onRead(ec, n);
                            });
  }

  void onRead(const std::error_code& ec, std::size_t n) {
    if (closed_) return;
    if (ec) {
      // The peer's FIN is a normal end and is reported with error 0; other read errors keep their
      // code.
      if (ec == asio::error::eof) return closeNow(SocketOp::Close, 0, false);
      return closeNow(SocketOp::Receive, ec.value(), false);
    }
    if (!closing_.load()) {  // while a disconnect is under way, input is drained and dropped
      const std::string_view chunk(readBuf_.get(), n);
      if (decoder_) {
        const auto err = decoder_->feed(chunk, [&](std::string_view body) {
          // One chunk can hold several packs, and the callback for the first may ask for a
          // disconnect; the rest are then dropped.
          if (!closing_.load()) deliver(body);
        });
        if (err != PackDecoder::Error::None) return closeNow(SocketOp::Receive, kBadPackError, true);
      } else {
        deliver(chunk);
      }
    }
    if (readPaused_.load() && !closing_.load()) {
      readStalled_ = true;  // pauseReceive(false) reads on
      return;
    }
    doRead();
  }

  // Writes in rounds: everything queued so far moves to inflight_ and goes out as one gathered
  // write, while new sends collect in queue_ for the next round. Three frames queued during a
  // write thus leave in a single following one. The chain ends when a round finds nothing to send.
  void doWrite() {
    if (closed_) return;
    {
      std::lock_guard l(sendMtx_);
      if (queue_.empty()) {
        writing_ = false;
      } else {
        for (auto& s : queue_) inflight_.push_back(std::move(s));
        queue_.clear();
      }
    }
    if (inflight_.empty()) {
      // The last queued byte has been handed to the socket, so a graceful close that waited for
      // this can shut the send side down.
      if (shutdownPending_) {
        shutdownPending_ = false;
        beginLinger();
      }
      return;
    }
    bufs_.clear();
    // The buffers only point into the strings of inflight_, which therefore must stay untouched
    // until the write handler runs.
    for (const auto& s : inflight_) bufs_.push_back(asio::buffer(s));
    asio::async_write(socket_, bufs_, [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
      self->inflight_.clear();
      if (self->closed_) return;  // closeNow has zeroed the count already
      self->pending_ -= n;
      if (ec) return self->closeNow(SocketOp::Send, ec.value(), false);
      self->doWrite();
    });
  }

  // Starts a graceful close or tightens one under way. It can be called repeatedly: only an
  // earlier deadline replaces the current one, and a linger is not begun twice.
  void beginGraceful(std::chrono::milliseconds limit) {
    if (closed_) return;
    if (limit > std::chrono::milliseconds::zero()) {
      const auto at = std::chrono::steady_clock::now() + limit;
      if (!deadline_ || at < *deadline_) {
        deadline_ = at;
        // A linger already under way keeps its own end when that comes first.
        armCloseTimer(lingering_ ? std::min(at, timer_.expiry()) : at);
      }
    }
    if (lingering_) return;
    if (!connected_.load()) return closeNow(SocketOp::Close, 0, false);  // still connecting
    bool busy;
    {
      std::lock_guard l(sendMtx_);
      // writing_ also covers a doWrite() that is posted but has not run, so frames queued just
      // before the close still go out.
      busy = writing_;
    }
    if (busy) shutdownPending_ = true;  // doWrite finishes the queue first
    else beginLinger();
  }

  void beginLinger() {
    lingering_ = true;
    std::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow(SocketOp::Close, 0, false);
    // If a limit of 2 s was set and sending used up 1.5 s of it, the linger gets the remaining 0.5
    // s, not 5 s.
    const auto end = std::chrono::steady_clock::now() + kLingerLimit;
    armCloseTimer(deadline_ ? std::min(*deadline_, end) : end);
    // The read loop keeps running and ends the session at the peer's FIN.
  }

  // Re-arming cancels the earlier wait, so one timer carries both the linger and the deadline.
  void armCloseTimer(std::chrono::steady_clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      // A cancelled or re-armed wait arrives with an error and must not close the session.
      if (!ec && !self->closed_) self->closeNow(SocketOp::Close, 0, false);
    });
  }

  /// The one way a session ends: runs on the strand, exactly once.
  void closeNow(SocketOp op, int error, bool orderly) {
    if (closed_) return;
    // Set first, so that the handlers which close() and cancel() complete with an error find it
    // and return without reporting a second end.
    closed_ = true;
    {
      std::lock_guard l(sendMtx_);
      closing_ = true;
      // Only queue_ is emptied here. inflight_ may still be in use by a write and is cleared by
      // that write's handler.
      queue_.clear();
      pending_ = 0;
    }
    const bool wasConnected = connected_.exchange(false);
    timer_.cancel();
    if (resolver_) resolver_->cancel();
    std::error_code ec;
    if (orderly && wasConnected) socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
    // Hook, onClose, removal, in this order: the wrapper's state is already changed when onClose
    // runs, the ID can still be looked up inside the callback, and a waiting stop() sees the map
    // empty only after onClose has returned. A closed gate skips the callback but not the removal.
    if (engine_->hooks_.closing) engine_->hooks_.closing(id, run);
    invoke([&](const TcpEvents& ev) {
      if (ev.onClose) ev.onClose(id, op, error);
    });
    engine_->removeSession(id, run);
  }

  // The engine's map owns the session and the session owns the engine; removeSession() breaks this
  // cycle.
  std::shared_ptr<TcpEngine> engine_;
  tcp::socket socket_;  // its executor is this session's strand
  asio::steady_timer timer_;
  std::optional<tcp::resolver> resolver_;
  // A copy taken at creation, so later setOptions() calls do not reach this connection.
  const SocketOptions opts_;
  const std::optional<PackOptions> framing_;
  std::optional<PackDecoder> decoder_;
  const std::size_t readSize_;
  std::unique_ptr<char[]> readBuf_;  // allocated once, never cleared: reads overwrite it

  std::atomic<bool> connected_{false};
  std::atomic<bool> closing_{false};  // no more sends, no more deliveries
  bool closed_ = false;               // strand only
  bool lingering_ = false;            // strand only
  bool shutdownPending_ = false;      // strand only
  bool readStalled_ = false;          // strand only: no read is under way because of a pause
  std::atomic<bool> readPaused_{false};
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // strand only

  std::mutex sendMtx_;
  std::deque<std::string> queue_;
  bool writing_ = false;  // a doWrite is posted or a write is in flight
  std::atomic<std::size_t> pending_{0};  // queued or in flight, not yet taken by the socket
  std::vector<std::string> inflight_;           // strand only
  std::vector<asio::const_buffer> bufs_;        // strand only

  mutable std::mutex infoMtx_;
  std::optional<Endpoint> local_, remote_;
};

// ---------------------------------------------------------------------------------------------

std::shared_ptr<TcpEngine> TcpEngine::create(asio::io_context& io, std::optional<PackOptions> framing,
                                             Hooks hooks) {
  // The engine has to be owned by a shared_ptr, as listen(), connect() and adopt() call
  // shared_from_this().
  return std::make_shared<TcpEngine>(io, framing, std::move(hooks));
}

TcpEngine::TcpEngine(asio::io_context& io, std::optional<PackOptions> framing, Hooks hooks)
    : io_(io), hooks_(std::move(hooks)), framing_(framing) {}

TcpEngine::~TcpEngine() = default;

void TcpEngine::setEvents(TcpEvents ev) {
  std::lock_guard l(mtx_);
  events_ = std::move(ev);
}

// Read again by each listen(), connect() and accepted connection; sessions that exist keep their
// own copy.
void TcpEngine::setOptions(const SocketOptions& o) {
  std::lock_guard l(mtx_);
  options_ = o;
}

SocketOptions TcpEngine::options() const {
  std::lock_guard l(mtx_);
  return options_;
}

bool TcpEngine::setPackOptions(const PackOptions& p) {
  if (!p.valid()) return false;
  std::lock_guard l(mtx_);
  // An engine created for a raw byte stream stays raw: framing can be changed but not switched on.
  if (!framing_) return false;
  framing_ = p;
  return true;
}

std::optional<PackOptions> TcpEngine::packOptions() const {
  std::lock_guard l(mtx_);
  return framing_;
}

// Takes a snapshot of the events, so a later setEvents() does not touch callbacks of this run.
// inCallback_ is not reset, because callbacks of an earlier run may still be executing and will
// call leave(). Where both locks are needed, mtx_ is taken before gateMtx_.
std::uint64_t TcpEngine::open() {
  std::lock_guard l(mtx_);
  running_ = true;
  const std::uint64_t r = ++run_;
  auto ev = std::make_shared<const TcpEvents>(events_);
  std::lock_guard g(gateMtx_);
  gateOpen_ = true;
  gateRun_ = r;
  activeEvents_ = std::move(ev);
  return r;
}

bool TcpEngine::running() const {
  std::lock_guard l(mtx_);
  return running_;
}

bool TcpEngine::enter(std::uint64_t run, std::shared_ptr<const TcpEvents>& ev) {
  std::lock_guard g(gateMtx_);
  // The test and the count share one lock, so closeGate() either keeps a callback out or waits for
  // it. The run number shuts out sessions of an earlier run that are still closing after a
  // restart.
  if (!gateOpen_ || run != gateRun_) return false;
  ++inCallback_;
  ev = activeEvents_;
  return true;
}

void TcpEngine::leave() {
  std::lock_guard g(gateMtx_);
  if (--inCallback_ == 0) gateIdle_.notify_all();
}

void TcpEngine::closeGate(bool wait) {
  std::unique_lock g(gateMtx_);
  gateOpen_ = false;
  // Must not be reached with wait set from inside a callback: that callback is itself counted, and
  // the count would never get to 0.
  if (wait) gateIdle_.wait(g, [&] { return inCallback_ == 0; });
}

// The caller holds mtx_. After 9999999999 the counter goes back to 1, leaving out 0, which
// connect() returns for failure, and IDs still in use are skipped.
ConnId TcpEngine::allocateIdLocked() {
  ConnId id;
  do {
    id = nextId_;
    nextId_ = nextId_ >= kMaxConnId ? 1 : nextId_ + 1;
  } while (sessions_.count(id) != 0);
  return id;
}

// Returns an owning pointer, so callers can use the session without holding mtx_, even if it is
// removed meanwhile.
std::shared_ptr<Session> TcpEngine::find(ConnId id) const {
  std::lock_guard l(mtx_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void TcpEngine::removeSession(ConnId id, std::uint64_t run) {
  // The hook runs first: a waiting stop() returns only after it.
  if (hooks_.closed) hooks_.closed(id, run);
  std::lock_guard l(mtx_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  // Undoes the count made in adopt(). Outgoing connections have no acceptedFrom, and an address
  // whose count reaches 0 is dropped so the map does not keep old peers.
  if (const auto from = it->second->acceptedFrom) {
    const auto count = perAddress_.find(*from);
    if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
  }
  sessions_.erase(it);
  drained_.notify_all();
}

bool TcpEngine::listen(const std::string& address, std::uint16_t port, std::error_code& ec) {
  ec.clear();
  SocketOptions o;
  {
    std::lock_guard l(mtx_);
    if (!running_ || acceptor_) {
      ec = std::make_error_code(std::errc::operation_not_permitted);
      return false;
    }
    o = options_;
  }
  const auto addr = asio::ip::make_address_v4(address.empty() ? "0.0.0.0" : address, ec);
  if (ec) return false;
  auto acc = std::make_shared<Acceptor>(asio::make_strand(io_));
  acc->a.open(tcp::v4(), ec);
  // Each step runs only if the ones before succeeded, so ec keeps the first error. On failure the
  // local acceptor closes its socket when it goes out of scope.
  if (!ec) applyReuse(acc->a, o.reuse, ec);
  if (!ec) acc->a.bind(tcp::endpoint(addr, port), ec);
  if (!ec) acc->a.listen(asio::socket_base::max_listen_connections, ec);
  const auto local = ec ? tcp::endpoint() : acc->a.local_endpoint(ec);
  if (ec) return false;
  {
    std::lock_guard l(mtx_);
    // The socket was set up without the lock, so a stop() or another listen() may have come in
    // between and has to be checked for again.
    if (!running_ || acceptor_) {
      ec = std::make_error_code(std::errc::operation_not_permitted);
      return false;
    }
    acceptor_ = acc;
    // Taken from the bound socket, so with port 0 it is the port the system chose.
    listenPort_ = local.port();
  }
  asio::post(acc->a.get_executor(), [self = shared_from_this(), acc] { self->doAccept(acc); });
  return true;
}

void TcpEngine::doAccept(const std::shared_ptr<Acceptor>& acc) {
  // stop() may have closed the acceptor before this posted call or a retry got its turn.
  if (!acc->a.is_open()) return;
  // Each accepted socket gets its own strand, so connections run side by side while each one stays
  // in order.
  const asio::any_io_executor strand = asio::make_strand(io_);
  acc->a.async_accept(strand, [self = shared_from_this(), acc](const std::error_code& ec, tcp::socket sock) {
    if (!acc->a.is_open() || ec == asio::error::operation_aborted) return;
    if (!ec) {
      self->adopt(std::move(sock), 0);
      return self->doAccept(acc);
    }
    // Out of descriptors and the like: try again shortly instead of spinning.
    acc->retry.expires_after(std::chrono::milliseconds(100));
    acc->retry.async_wait([self, acc](const std::error_code& ec) {
      if (!ec) self->doAccept(acc);
    });
  });
}

void TcpEngine::adopt(tcp::socket&& sock, std::uint64_t) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mtx_);
    // This check and the insertion below are under one lock: stop() either finds the new session
    // in the map or has already made this refuse it.
    if (!running_) {
      std::error_code ec;
      sock.close(ec);
      return;
    }
    std::optional<std::uint32_t> from;
    std::error_code ec;
    const auto remote = sock.remote_endpoint(ec);
    if (!ec && remote.address().is_v4()) from = remote.address().to_v4().to_uint();
    if (options_.maxPerAddress != 0 && from) {
      std::size_t& open = perAddress_[*from];
      // With a cap of 2, the third connection finds 2 open and is closed, and the count stays at
      // 2. The count is raised only after the session is in the map, and also when no cap is set,
      // so removal always matches it.
      if (open >= options_.maxPerAddress) {
        // Refused before it is announced: one address cannot take every slot of the listener.
        sock.close(ec);
        return;
      }
    }
    const ConnId id = allocateIdLocked();
    s = std::make_shared<Session>(shared_from_this(), id, run_.load(), std::move(sock), options_, framing_, 0, from);
    sessions_.emplace(id, s);
    if (from) ++perAddress_[*from];
  }
  s->startAccepted();
}

ConnId TcpEngine::connect(const std::string& host, std::uint16_t port, const std::string& bindAddress,
                          std::uint16_t localPort, std::intptr_t extra, std::error_code& ec) {
  ec.clear();
  SocketOptions o;
  {
    std::lock_guard l(mtx_);
    if (!running_) {
      ec = std::make_error_code(std::errc::operation_not_permitted);
      return 0;
    }
    o = options_;
  }
  if (host.empty() || port == 0) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return 0;
  }
  tcp::socket sock(asio::make_strand(io_));
  sock.open(tcp::v4(), ec);
  if (!ec) applyReuse(sock, o.reuse, ec);
  if (!ec && (!bindAddress.empty() || localPort != 0)) {
    const auto addr = asio::ip::make_address_v4(bindAddress.empty() ? "0.0.0.0" : bindAddress, ec);
    if (!ec) sock.bind(tcp::endpoint(addr, localPort), ec);
  }
  if (ec) return 0;
  std::shared_ptr<Session> s;
  ConnId id;
  {
    std::lock_guard l(mtx_);
    if (!running_) {
      ec = std::make_error_code(std::errc::operation_not_permitted);
      return 0;
    }
    id = allocateIdLocked();
    s = std::make_shared<Session>(shared_from_this(), id, run_.load(), std::move(sock), o, framing_, extra);
    // The session is in the map before it starts, so its callbacks can use the ID at once. They
    // may even run before connect() has returned that ID.
    sessions_.emplace(id, s);
  }
  s->startConnect(host, port);
  return id;
}

// Clearing running_ first keeps new sessions out; the rest are copied because they leave the map
// while being closed. When waiting, the gate stays open until the map is empty, so each onClose
// gets through, and is then closed. When not waiting, it is closed before any session is asked to
// end, so no further callback starts.
void TcpEngine::stop(bool wait, std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Session>> all;
  std::shared_ptr<Acceptor> acc;
  {
    std::lock_guard l(mtx_);
    running_ = false;
    all.reserve(sessions_.size());
    for (auto& [id, s] : sessions_) all.push_back(s);
    acc.swap(acceptor_);
    listenPort_ = 0;
  }
  if (acc) {
    // The port must be free when stop returns, so that a restart on it succeeds.
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    asio::post(acc->a.get_executor(), [acc, done] {
      std::error_code ec;
      acc->a.close(ec);
      acc->retry.cancel();
      done->set_value();
    });
    if (wait) closed.wait();
  }
  if (!wait) closeGate(false);
  const bool graceful = grace > std::chrono::milliseconds::zero();
  // Only posts to each session's strand, so the closes run side by side and many connections share
  // one grace period instead of adding theirs up.
  for (auto& s : all) s->requestClose(!graceful, grace);
  all.clear();
  if (wait) {
    {
      std::unique_lock l(mtx_);
      // The sessions end on the pool's threads, so those have to keep running for this wait to
      // finish.
      drained_.wait(l, [&] { return sessions_.empty(); });
    }
    closeGate(true);
  }
}

bool TcpEngine::send(ConnId id, std::string_view data) {
  auto s = find(id);
  return s && s->send(data);
}

bool TcpEngine::disconnect(ConnId id, bool force) {
  auto s = find(id);
  if (!s) return false;
  s->requestClose(force);
  return true;
}

std::size_t TcpEngine::pendingBytes(ConnId id) const {
  auto s = find(id);
  return s ? s->pendingBytes() : 0;
}

bool TcpEngine::pauseReceive(ConnId id, bool paused) {
  auto s = find(id);
  if (!s) return false;
  s->pauseReceive(paused);
  return true;
}

bool TcpEngine::isConnected(ConnId id) const {
  auto s = find(id);
  return s && s->isConnected();
}

// Empty for an unknown ID and also while the connection is not yet established, since the local
// address is filled in there.
std::optional<Endpoint> TcpEngine::localAddress(ConnId id) const {
  auto s = find(id);
  return s ? s->local() : std::nullopt;
}

std::optional<Endpoint> TcpEngine::remoteAddress(ConnId id) const {
  auto s = find(id);
  return s ? s->remote() : std::nullopt;
}

bool TcpEngine::setExtra(ConnId id, std::intptr_t extra) {
  auto s = find(id);
  if (!s) return false;
  s->extra = extra;
  return true;
}

// nullopt means an unknown ID, which keeps it apart from a stored value of 0.
std::optional<std::intptr_t> TcpEngine::extra(ConnId id) const {
  auto s = find(id);
  if (!s) return std::nullopt;
  return s->extra.load();
}

// Counts sessions that are still connecting or closing too, so 0 means no session is left to
// report an end.
std::size_t TcpEngine::connectionCount() const {
  std::lock_guard l(mtx_);
  return sessions_.size();
}

}  // namespace kx::net::detail
