/*
 * Joins one stream of an edge link to a room's LAN service; makeFlow() picks a TCP or a UDP flow
 * by the stream's transport. On the TCP path edge bytes pass optional TLS, then the optional
 * password gate, then toLan_ and the socket; LAN bytes return through TLS and toEdge_ to the link.
 * Both directions push back: credit goes to the edge as bytes are written to the LAN or dropped,
 * and the LAN is not read while toEdge_ holds anything. All of a flow's work runs on the link's
 * strand, so its state needs no lock. start() opens the LAN side, and the callback given to it
 * runs when the flow ends.
 */
#include "tunnel/relay_stream.h"

#include "core/relay/read_block.h"
#include "core/relay/proxy_header.h"
#include "tunnel/tls_terminator.h"

#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>

namespace kx::tunnel {

namespace {

using Strand = asio::strand<asio::any_io_executor>;

using relay::kJoinLimit;
using relay::kMinRead;
using relay::readBlock;
using relay::wouldBlock;

}  // namespace

// Common causes get a fixed Chinese text for the log and the edge; others fall back to the
// system's own message.
std::string describeError(const std::error_code& ec) {
  if (ec == asio::error::connection_refused) return "连接被拒绝";
  if (ec == asio::error::timed_out) return "连接超时";
  if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) return "网络不可达";
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return "无法解析地址";
  if (ec == asio::error::connection_reset) return "连接被重置";
  return ec.message();
}

namespace {

std::string describe(const std::error_code& ec) { return describeError(ec); }

relay::ProxyEndpoints endpointsOf(const relay::OpenInfo& info) {
  relay::ProxyEndpoints e;
  e.transport = info.transport;
  e.source = info.source;
  e.sourcePort = info.sourcePort;
  e.destination = info.destination;
  e.destinationPort = info.destinationPort;
  return e;
}

// Holds what both kinds of flow share: the link and stream, the strand and the way a flow opens
// and ends. Derived classes supply closeSocket(), which must make their pending operations fail so
// that the handlers run and let go of the flow.
class FlowBase : public Flow {
protected:
  // strand_ is declared before link_, so link->executor() is read before the pointer is moved
  // away.
  FlowBase(std::shared_ptr<relay::MuxLink> link, relay::StreamId id, const relay::OpenInfo& info, RelayRoom room,
           const FlowServices& services)
      : strand_(link->executor()), timer_(strand_), link_(std::move(link)), id_(id), info_(info),
        room_(std::move(room)), sv_(services) {}

  // For a stream not yet accepted; once opened() has run, a failure has to go through
  // link_->reset() instead.
  void refuseOpen(const std::string& why) {
    link_->refuse(id_, "内网服务连接失败：" + why);
    if (sv_.lanFailed) sv_.lanFailed(room_, why);
    end();
  }
  // Called only after the LAN socket is ready, so the edge sees an accepted stream only when the
  // service side is set up.
  void opened() {
    link_->accept(id_);
    if (sv_.lanReached) sv_.lanReached(room_);
  }
  // May be reached from several handlers; over_ lets only the first through. gone_ is moved out
  // before the call, so whatever it captured is released afterwards.
  void end() {
    if (over_) return;
    over_ = true;
    timer_.cancel();
    closeSocket();
    if (auto g = std::move(gone_)) g();
  }
  virtual void closeSocket() = 0;

  Strand strand_;
  asio::steady_timer timer_;
  std::shared_ptr<relay::MuxLink> link_;
  relay::StreamId id_;
  relay::OpenInfo info_;
  RelayRoom room_;
  FlowServices sv_;
  std::function<void()> gone_;
  // timedOut_ tells our own closing of the socket apart from a real error, which would otherwise
  // be reported as an aborted operation.
  bool over_ = false, connected_ = false, timedOut_ = false;
};

// One TCP stream. Its two directions close separately: the end of one is passed on as a
// half-close, and the flow ends only when both are done, or at once on a reset or an error.
class TcpFlow final : public FlowBase, public std::enable_shared_from_this<TcpFlow> {
public:
  TcpFlow(std::shared_ptr<relay::MuxLink> link, relay::StreamId id, const relay::OpenInfo& info, RelayRoom room,
          std::shared_ptr<SSL_CTX> tls, const FlowServices& services)
      : FlowBase(std::move(link), id, info, std::move(room), services), resolver_(strand_), socket_(strand_) {
    if (tls) tls_ = std::make_unique<TlsSession>(std::move(tls));
    // The gate needs both a password and a web protocol; for other protocols the password is not
    // checked here.
    if (!room_.httpPassword.empty() && (room_.protocol == "HTTP" || room_.protocol == "HTTPS")) {
      const std::string address = info_.source.to_string();
      // Capturing this is sound because the flow owns the gate. Without a judgePassword service
      // the password check alone decides.
      gate_ = std::make_unique<HttpGate>(room_.httpPassword, [this, address](bool right) {
        return sv_.judgePassword ? sv_.judgePassword(room_, address, right) : right;
      });
    }
  }

  void start(std::function<void()> gone) override {
    asio::post(strand_, [self = shared_from_this(), g = std::move(gone)]() mutable {
      self->gone_ = std::move(g);
      self->connect();
    });
  }
  void data(std::span<const char> bytes) override {
    // The link calls from its strand, which is ours: the bytes are used before they go away.
    if (strand_.running_in_this_thread()) return onData(std::string_view(bytes.data(), bytes.size()));
    // The span may not outlive this call, so the posted handler takes a copy.
    asio::post(strand_, [self = shared_from_this(), b = std::string(bytes.data(), bytes.size())] { self->onData(b); });
  }
  void datagram(std::string) override {}
  void writable() override {
    // The stream can take bytes again: sends what waits in toEdge_, then resumes reading the LAN.
    asio::post(strand_, [self = shared_from_this()] { self->pumpEdge(); });
  }
  void fin() override {
    asio::post(strand_, [self = shared_from_this()] {
      self->edgeFin_ = true;
      // With nothing queued this half-closes the LAN socket now; otherwise that happens after the
      // last write.
      self->writeLan();
      self->maybeDone();
    });
  }
  void reset() override {
    asio::post(strand_, [self = shared_from_this()] { self->end(); });
  }

private:
  void closeSocket() override {
    std::error_code ec;
    resolver_.cancel();
    socket_.close(ec);
  }

  void connect() {
    // Started before the lookup, so the one limit covers resolving and connecting together.
    timer_.expires_after(sv_.connectLimit);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec || self->connected_ || self->over_) return;
      self->timedOut_ = true;
      // Only cancels. The lookup or connect handler then runs and refuses the stream, so the
      // refusal is sent from one place.
      self->closeSocket();
    });
    resolver_.async_resolve(room_.lanHost, std::to_string(room_.lanPort),
                            [self = shared_from_this()](std::error_code ec, asio::ip::tcp::resolver::results_type r) {
                              if (self->over_) return;
                              if (ec) return self->refuseOpen(self->timedOut_ ? "连接超时" : describe(ec));
                              asio::async_connect(self->socket_, r,
                                                  [self](std::error_code ec2, const asio::ip::tcp::endpoint&) {
                                                    self->connectedLan(ec2);
                                                  });
                            });
  }

  void connectedLan(std::error_code ec) {
    if (over_) return;
    // timedOut_ counts even without an error: the connect may have succeeded just as the timer
    // closed the socket.
    if (ec || timedOut_) return refuseOpen(timedOut_ ? "连接超时" : describe(ec));
    connected_ = true;
    timer_.cancel();
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    // Written to and read from directly when ready; the waits stay asynchronous.
    socket_.non_blocking(true, ec);
    // The LAN service learns the outside address before any byte of the outside user's.
    if (info_.proxyVersion != 0) toLan_.emplace_back(relay::proxyHeader(info_.proxyVersion, endpointsOf(info_)), 0);
    opened();
    writeLan();
    readLan();
  }

  void onData(std::string_view bytes) {
    if (over_) return;
    // Credit is counted in stream bytes as they came from the edge, which with TLS differ in
    // number from the plain bytes they yield.
    const std::size_t raw = bytes.size();
    // Input after a refusal is dropped, but its credit still goes back so that it does not tie up
    // the stream's window.
    if (refused_) return link_->consumed(id_, raw);
    if (!tls_ && !gate_) {
      if (raw) forwardedAny_ = true;
      return toLanSend(bytes);
    }
    std::string plain;
    if (tls_) {
      const bool ok = tls_->fromOutside(bytes, plain);
      // Taken even on failure: a handshake reply or an alert must be sent before the reset below.
      toEdge_ += tls_->takeOutput();
      if (!ok) {
        pumpEdge();
        return abort("TLS 失败：" + tls_->error());
      }
    } else {
      plain = bytes;
    }
    std::optional<std::string> refusal;
    if (gate_ && !plain.empty()) {
      HttpGate::Result r = gate_->feed(plain);
      plain = std::move(r.forward);
      if (r.close) refusal = std::move(r.reply);
    }
    // Nothing for the LAN yet, as with a handshake message or a head the gate still holds, so no
    // later write would return this credit.
    if (plain.empty()) {
      link_->consumed(id_, raw);
    } else {
      forwardedAny_ = true;
      // If 1050 stream bytes decrypt to 1000, the LAN is written 1000 and the edge is then
      // credited 1050.
      toLan_.emplace_back(std::move(plain), raw);
      writeLan();
    }
    // Comes after the forwarded bytes are queued, so that requests allowed earlier in the same
    // input reach the LAN first.
    if (refusal) refuse(*refusal);
    pumpEdge();
  }

  // The gate turned a request away: nothing of it reaches the LAN service. Requests allowed
  // before it on this connection (pipelined) still get their answers first: the LAN side is
  // half-closed and drained, then the refusal follows, so answers never go out of order.
  void refuse(const std::string& reply) {
    refused_ = true;
    reply_ = reply;
    if (!forwardedAny_) {
      deliverRefusal();
      return pumpEdge();
    }
    // Bounds the wait for the earlier answers. If the service neither finishes nor fails in time,
    // its remaining answer is given up and the refusal goes out anyway.
    timer_.expires_after(sv_.connectLimit);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec || self->over_ || self->refusalSent_) return;
      self->deliverRefusal();
      self->pumpEdge();
    });
    writeLan();
  }

  // Reached at once, by the timer, or when the LAN side ends or fails; refusalSent_ keeps it to
  // one reply. Setting lanEof_ makes pumpEdge() finish the stream once the reply is out.
  void deliverRefusal() {
    if (refusalSent_) return;
    refusalSent_ = true;
    timer_.cancel();
    closeLan();
    if (!reply_.empty()) toEdgeSend(reply_);
    if (tls_) {
      // After the reply, so that the TLS closing message follows it.
      tls_->shutdown();
      toEdge_ += tls_->takeOutput();
    }
    lanEof_ = true;
  }

  void closeLan() {
    if (lanGone_) return;
    // Set before the queue is cleared: the handler of a write under way then returns without
    // touching toLan_.
    lanGone_ = true;
    std::size_t held = 0;
    for (const auto& [bytes, raw] : toLan_) held += raw;
    toLan_.clear();
    // Queued bytes will never be written, so their credit is returned in one sum: entries standing
    // for 500 and 300 give back 800.
    if (held) link_->consumed(id_, held);
    std::error_code ec;
    socket_.close(ec);
  }

  void abort(const std::string& why) {
    if (over_) return;
    // The edge is told why before end() drops the flow.
    link_->reset(id_, why);
    end();
  }

  // Plain stream bytes (each one stands for itself in credit). Straight to the socket when
  // nothing waits before them; credit returns for what the LAN service took.
  void toLanSend(std::string_view bytes) {
    if (bytes.empty() || lanGone_) return;
    if (toLan_.empty() && !lanWriting_) {
      std::error_code ec;
      // If 10000 bytes come and the socket takes 6000, those 6000 are credited now; the other 4000
      // are queued and credited when written.
      const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec && !wouldBlock(ec)) return abort("写入内网服务失败：" + describe(ec));
      if (n) link_->consumed(id_, n);
      bytes.remove_prefix(n);
      if (bytes.empty()) return;
    } else if (toLan_.size() > 1 && toLan_.back().second == toLan_.back().first.size() &&
               toLan_.back().first.size() + bytes.size() <= kJoinLimit) {
      // Only the front is being written: joining the rest makes fewer, larger writes.
      toLan_.back().first.append(bytes);
      // Text and count grow together, so the entry keeps standing byte for byte and later bytes
      // can still join it.
      toLan_.back().second += bytes.size();
      return;
    }
    // What lands behind the front is joined to: its room is taken once, not grown by copies.
    auto& next = toLan_.emplace_back(std::string(), bytes.size());
    if (toLan_.size() > 1) next.first.reserve(std::max(bytes.size(), kJoinLimit));
    next.first.append(bytes);
    writeLan();
  }

  void writeLan() {
    if (over_ || lanGone_ || lanWriting_) return;
    if (toLan_.empty()) {
      // The half-close waits for an empty queue and for the certainty that no more will come;
      // shutting down earlier would cut off queued bytes. lanShut_ makes it happen once.
      if ((edgeFin_ || refused_) && !lanShut_ && connected_) {
        std::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        lanShut_ = true;
        maybeDone();
      }
      return;
    }
    // The front stays in toLan_ until the handler runs, since async_write reads from it; other
    // code may only add behind it.
    lanWriting_ = true;
    asio::async_write(socket_, asio::buffer(toLan_.front().first),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                        self->lanWriting_ = false;
                        if (self->over_ || self->lanGone_) return;
                        // A service that stops reading after a refusal is no reason to reset: the
                        // outside user must still get the reply.
                        if (ec && self->refused_) {
                          self->deliverRefusal();
                          return self->pumpEdge();
                        }
                        if (ec) return self->abort("写入内网服务失败：" + describe(ec));
                        const std::size_t raw = self->toLan_.front().second;
                        self->toLan_.pop_front();
                        // Credit returns only now: the edge may send as fast as the LAN service takes.
                        if (raw) self->link_->consumed(self->id_, raw);
                        self->writeLan();
                      });
  }

  void readLan() {
    // The test of toEdge_ is what holds the LAN service back when the edge is slow. pumpEdge()
    // calls again once that buffer is empty.
    if (over_ || lanGone_ || lanReading_ || lanEof_ || !connected_ || !toEdge_.empty()) return;
    lanReading_ = true;
    // Waits for readiness without a buffer, so an idle flow takes a read block only when there is
    // something to read.
    socket_.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
      self->lanReading_ = false;
      if (self->over_ || self->lanGone_) return;
      self->readLanNow(ec);
    });
  }

  void readLanNow(std::error_code ec) {
    std::size_t n = 0;
    const auto block = readBlock();
    if (!ec) {
      // About what the stream may take now: more would only wait in toEdge_.
      const std::size_t want = std::clamp(link_->credit(id_), kMinRead, block.size());
      n = socket_.read_some(asio::buffer(block.data(), want), ec);
      if (wouldBlock(ec)) return readLan();
    }
    // Bytes are passed on before the error is looked at. With TLS this can abort the flow, hence
    // the check that follows.
    if (n > 0) toEdgeSend(std::string_view(block.data(), n));
    if (over_) return;
    // After a refusal any end of the LAN side, orderly or not, means that no more earlier answers
    // will come.
    if (ec && refused_) {
      deliverRefusal();
    } else if (ec == asio::error::eof) {
      // Only the service's direction has ended; the edge may go on sending to the LAN.
      lanEof_ = true;
      if (tls_) {
        tls_->shutdown();
        toEdge_ += tls_->takeOutput();
      }
    } else if (ec) {
      return abort("内网服务连接中断：" + describe(ec));
    }
    pumpEdge();
  }

  // Order is kept by sending directly only while toEdge_ is empty. If the stream takes 3000 of
  // 5000 plain bytes, 2000 wait and LAN reading stops. TLS output goes through toEdge_ and needs a
  // pumpEdge() to leave.
  void toEdgeSend(std::string_view plain) {
    if (!tls_) {
      // What the stream takes now goes without a copy; only the rest waits here.
      if (toEdge_.empty()) plain.remove_prefix(link_->send(id_, std::span<const char>(plain.data(), plain.size())));
      toEdge_.append(plain);
      return;
    }
    if (!tls_->toOutside(plain)) return abort("TLS 失败：" + tls_->error());
    toEdge_ += tls_->takeOutput();
  }

  // The order matters: waiting bytes first, then the end of the stream, and only then more
  // reading. Finishing earlier would cut off what is still in toEdge_.
  void pumpEdge() {
    if (over_) return;
    if (!toEdge_.empty()) {
      const std::size_t n = link_->send(id_, toEdge_);
      toEdge_.erase(0, n);
      // The rest waits for onWritable; the LAN socket is not read meanwhile.
      if (!toEdge_.empty()) return;
    }
    if (lanEof_ && !finSent_) {
      finSent_ = true;
      link_->finish(id_);
      maybeDone();
      return;
    }
    readLan();
  }

  // Needs the end from both sides and nothing left to write. It is called wherever one of these
  // may have become true last, because no fixed order holds among them.
  void maybeDone() {
    if (over_ || !finSent_ || !edgeFin_) return;
    if (lanGone_ || (lanShut_ && toLan_.empty() && !lanWriting_)) end();
  }

  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  std::unique_ptr<TlsSession> tls_;
  std::unique_ptr<HttpGate> gate_;
  // The PROXY header is queued with a count of 0, as the edge never sent it and is owed no credit
  // for it.
  std::deque<std::pair<std::string, std::size_t>> toLan_;  // bytes, and the stream bytes they stand for
  // Bytes the stream has not taken yet; with TLS these are already encrypted.
  std::string toEdge_;
  // lanEof_ means nothing more will come from the LAN, which a delivered refusal also sets;
  // lanShut_ means our own sending side was shut.
  bool lanWriting_ = false, lanReading_ = false, lanEof_ = false, lanShut_ = false;
  bool edgeFin_ = false, finSent_ = false;
  bool forwardedAny_ = false, refused_ = false, refusalSent_ = false, lanGone_ = false;
  std::string reply_;
};

// One connected UDP socket per flow, so replies can be matched to the outside user. UDP has no end
// of stream: fin() does nothing, and an opened flow lasts until a reset or a socket error.
class UdpFlow final : public FlowBase, public std::enable_shared_from_this<UdpFlow> {
public:
  UdpFlow(std::shared_ptr<relay::MuxLink> link, relay::StreamId id, const relay::OpenInfo& info, RelayRoom room,
          const FlowServices& services)
      : FlowBase(std::move(link), id, info, std::move(room), services), resolver_(strand_), socket_(strand_) {
    // Built once and put before every datagram, since there is no start of a stream to carry it.
    if (info_.proxyVersion != 0) header_ = relay::proxyHeader(info_.proxyVersion, endpointsOf(info_));
  }

  void start(std::function<void()> gone) override {
    asio::post(strand_, [self = shared_from_this(), g = std::move(gone)]() mutable {
      self->gone_ = std::move(g);
      self->resolver_.async_resolve(
          self->room_.lanHost, std::to_string(self->room_.lanPort),
          [self](std::error_code ec, asio::ip::udp::resolver::results_type r) {
            if (self->over_) return;
            if (ec || r.empty()) return self->refuseOpen(ec ? describe(ec) : "无法解析地址");
            // Only the first resolved address is used. Connecting a UDP socket sends nothing, so
            // success does not show that a service is listening.
            const auto target = r.begin()->endpoint();
            self->socket_.open(target.protocol(), ec);
            if (!ec) self->socket_.connect(target, ec);
            if (!ec) self->socket_.non_blocking(true, ec);
            if (ec) return self->refuseOpen(describe(ec));
            self->connected_ = true;
            self->opened();
            self->receive();
          });
    });
  }
  void data(std::span<const char>) override {}
  void datagram(std::string bytes) override {
    asio::post(strand_, [self = shared_from_this(), b = std::move(bytes)]() mutable {
      // A LAN service that does not keep up loses datagrams, as it would on a real network.
      if (self->over_ || !self->connected_ || self->pending_ >= self->sv_.maxPendingDatagrams) return;
      // The shared string keeps the datagram alive until the send's handler has run.
      auto d = std::make_shared<std::string>(self->header_ + b);
      ++self->pending_;
      // Send errors are ignored: that datagram is lost and the flow goes on.
      self->socket_.async_send(asio::buffer(*d), [self, d](std::error_code, std::size_t) { --self->pending_; });
    });
  }
  void writable() override {}
  void fin() override {}
  void reset() override {
    asio::post(strand_, [self = shared_from_this()] { self->end(); });
  }

private:
  void closeSocket() override {
    std::error_code ec;
    resolver_.cancel();
    socket_.close(ec);
  }
  void receive() {
    socket_.async_wait(asio::ip::udp::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
      if (self->over_) return;
      const auto block = readBlock();
      // A few datagrams per wake-up; the rest wait their turn behind the other flows.
      for (int i = 0; i < 16 && !ec; ++i) {
        const std::size_t n = self->socket_.receive(asio::buffer(block.data(), block.size()), 0, ec);
        if (wouldBlock(ec)) {
          // Would-block only means the socket is drained, so it is cleared lest the check after
          // the loop end the flow.
          ec = {};
          break;
        }
        // A datagram above kMaxPayload is dropped whole, as splitting it would change what the
        // outside user receives.
        if (!ec && n <= relay::kMaxPayload) self->link_->sendDatagram(self->id_, std::span<const char>(block.data(), n));
        // A refused datagram (nobody listening yet) is no reason to drop the flow.
        if (ec == asio::error::connection_refused) ec = {};
      }
      if (ec) {
        self->link_->reset(self->id_, "内网服务连接中断：" + describe(ec));
        return self->end();
      }
      // If datagrams remain after 16, the new wait completes immediately but behind handlers
      // already queued.
      self->receive();
    });
  }

  asio::ip::udp::resolver resolver_;
  asio::ip::udp::socket socket_;
  std::string header_;
  std::size_t pending_ = 0;
};

}  // namespace

// Edges are compared by key() and in order, so the same edges listed differently make the rooms
// unequal.
bool RelayRoom::operator==(const RelayRoom& o) const {
  auto edgeKeys = [](const RelayRoom& r) {
    std::vector<std::string> k;
    for (const auto& e : r.edges) k.push_back(e.key());
    return k;
  };
  return natId == o.natId && number == o.number && protocol == o.protocol && lanHost == o.lanHost &&
         lanPort == o.lanPort && natPort == o.natPort && proxyVersion == o.proxyVersion && encrypt == o.encrypt &&
         compress == o.compress && httpPassword == o.httpPassword && edgeKeys(*this) == edgeKeys(o);
}

// Any transport but Udp gives a TCP flow, and tls is used only there. The flow does nothing until
// start() is called.
std::shared_ptr<Flow> makeFlow(std::shared_ptr<relay::MuxLink> link, relay::StreamId id, const relay::OpenInfo& info,
                               RelayRoom room, std::shared_ptr<SSL_CTX> tls, const FlowServices& services) {
  if (info.transport == relay::Transport::Udp)
    return std::make_shared<UdpFlow>(std::move(link), id, info, std::move(room), services);
  return std::make_shared<TcpFlow>(std::move(link), id, info, std::move(room), std::move(tls), services);
}

}  // namespace kx::tunnel
