#pragma once
// One tunnel link between q7tunnel (the connector) and an edge (the acceptor): many streams over
// one TCP connection, each with its own credit window so that a slow reader holds back only its
// own stream, authenticated from the device key, with per-room sealing and compression.
//
// Use: the edge accepts a TCP socket and calls MuxLink::accept, q7tunnel connects one and calls
// MuxLink::connect; then start(). onUp says the link is authenticated. The edge open()s a stream
// for each outside connection or UDP flow; q7tunnel gets onOpen and answers accept() or refuse().
// Bytes go with send() (it takes what the stream's credit allows; onWritable says when more may
// go), arrive through onData, and the receiver calls consumed() once they are written on,
// which is what returns credit to the sender.
//
// Threads: public functions may be called from any thread. Callbacks run on the link's strand,
// one at a time, must not block, and may call back into the link. onClose is the last callback;
// the link keeps itself alive until then (close(), the peer or the idle limit end it), and drops
// its callbacks afterwards, so they may hold the link.
#include "core/json/json.h"
#include "core/relay/frame.h"
#include "core/relay/handshake.h"
#include "core/relay/link_cipher.h"

#include <cstddef>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kx::relay {

class MuxLink : public std::enable_shared_from_this<MuxLink> {
public:
  struct Options {
    std::chrono::milliseconds pingEvery{15000};  ///< a Ping goes out after this long without sending
    std::chrono::milliseconds idleLimit{45000};  ///< no frame from the peer for this long closes the link
    std::chrono::milliseconds handshakeLimit{10000};  ///< the whole handshake, from start()
    std::chrono::milliseconds udpIdle{60000};  ///< a UDP flow without a datagram either way is reset
    /// Receive window of a stream: a single connection needs about its rate times the time a grant
    /// takes to come back, which on a busy machine is scheduling delays more than network.
    std::uint32_t window = 1024 * 1024;
    /// A stream whose grants follow each other within growWithin moves faster than its window
    /// lets it (the grant's round trip is the limit, not the consumer): its window doubles, up to
    /// maxWindow and as far as linkBudget allows. Slow or idle streams keep `window`.
    std::uint32_t maxWindow = 8 * 1024 * 1024;
    std::chrono::microseconds growWithin{4000};
    /// Once the link's receive windows and unconsumed bytes add up past linkBudget, streams are
    /// topped up only to minWindow, so the total stays near linkBudget + minWindow per stream.
    std::uint32_t minWindow = 16 * 1024;
    std::size_t linkBudget = 32u << 20;
    /// Above this many unsent bytes send() takes nothing. Datagrams have an eighth more on top, so
    /// a bulk stream that fills the queue does not drop a UDP room's datagrams beside it.
    std::size_t sendQueueLimit = 8u << 20;
    std::size_t maxStreams = 4096;
    std::uint64_t framesPerKey = kMaxFramesPerKey;
  };

  struct Events {
    std::function<void(const std::string& device)> onUp;
    std::function<void(StreamId, const OpenInfo&)> onOpen;  ///< answer with accept() or refuse()
    std::function<void(StreamId)> onOpenOk;
    std::function<void(StreamId, std::string_view reason)> onOpenFail;
    /// Bytes valid during the call only; call consumed() as they leave for their destination.
    std::function<void(StreamId, std::span<const char>)> onData;
    std::function<void(StreamId, std::span<const char>)> onDatagram;
    std::function<void(StreamId)> onWritable;  ///< credit came back after send() took less than given
    std::function<void(StreamId)> onFin;       ///< the peer sends no more on this stream
    std::function<void(StreamId, std::string_view reason)> onReset;  ///< the stream is gone
    std::function<void(const json::Json&)> onControl;
    std::function<void(std::string_view reason)> onClose;
  };

  struct Stats {
    std::uint64_t bytesSent = 0, bytesReceived = 0;  ///< on the TCP connection, framing included
    std::uint64_t framesSealed = 0, framesOpened = 0;
    std::size_t streams = 0;
    std::size_t receiveHeld = 0;  ///< granted windows plus delivered bytes not yet consumed
    std::size_t sendQueued = 0;
  };

  /// q7tunnel's side: names the device and proves it holds the device key.
  static std::shared_ptr<MuxLink> connect(asio::ip::tcp::socket socket, std::string device, const Key& deviceKey,
                                          Events events, Options options);
  static std::shared_ptr<MuxLink> connect(asio::ip::tcp::socket socket, std::string device, const Key& deviceKey,
                                          Events events) {
    return connect(std::move(socket), std::move(device), deviceKey, std::move(events), Options{});
  }
  /// The edge's side: `lookup` gives the key of the device the connector names.
  static std::shared_ptr<MuxLink> accept(asio::ip::tcp::socket socket, AcceptorHandshake::KeyLookup lookup,
                                         Events events, Options options);
  static std::shared_ptr<MuxLink> accept(asio::ip::tcp::socket socket, AcceptorHandshake::KeyLookup lookup,
                                         Events events) {
    return accept(std::move(socket), std::move(lookup), std::move(events), Options{});
  }
  ~MuxLink();
  MuxLink(const MuxLink&) = delete;
  MuxLink& operator=(const MuxLink&) = delete;

  /// Starts the handshake (once); callbacks follow from here on.
  void start();
  bool isUp() const;

  /// Opens a stream (info.window is filled in); 0 when the link is not up or has no ids left.
  StreamId open(OpenInfo info);
  void accept(StreamId id);
  void refuse(StreamId id, std::string_view reason);
  /// Takes as many leading bytes as the stream's credit allows and returns how many; when that
  /// is fewer than given, onWritable follows once more may go. A stream this side opened takes
  /// nothing before onOpenOk.
  std::size_t send(StreamId id, std::span<const char> bytes);
  /// One datagram (at most kMaxPayload bytes) of a UDP flow; false when it was dropped.
  bool sendDatagram(StreamId id, std::span<const char> datagram);
  /// `bytes` of what onData delivered on this stream have been passed on.
  void consumed(StreamId id, std::size_t bytes);
  void finish(StreamId id);
  void reset(StreamId id, std::string_view reason);
  bool sendControl(const json::Json& message);
  /// Sends what is queued, tells the peer the reason and closes; onClose follows.
  void close(std::string_view reason);

  std::size_t credit(StreamId id) const;
  Stats stats() const;
  /// The strand the callbacks run on. Work placed here runs between them, never beside them, and
  /// a handler already on it is called inline, without waking another thread.
  const asio::strand<asio::any_io_executor>& executor() const { return strand_; }

private:
  struct Buffer;
  using BufferPtr = std::unique_ptr<Buffer>;
  struct Stream;
  struct Event;
  enum class Phase { Handshake, Up, Closing, Closed };

  MuxLink(asio::ip::tcp::socket socket, Events events, Options options);

  // All below run with mutex_ held unless named otherwise.
  struct Spares;
  static Spares& spares();
  static BufferPtr takeBuffer();
  static void giveBack(std::vector<BufferPtr>& buffers);
  static void tidyHeap();
  void queueFrame(FrameType type, std::uint8_t flags, StreamId id, const unsigned char* payload, std::size_t len,
                  bool seal);
  void queueText(FrameType type, StreamId id, std::string_view text);
  void queueU32(FrameType type, StreamId id, std::uint32_t value);
  void kickWriter();
  std::uint32_t initialWindow();
  void grant(Stream& s, StreamId id);
  void dropStream(StreamId id);
  bool everOpened(StreamId id) const;
  void fail(std::string reason, std::vector<Event>& events);
  void handleFrame(const FrameHeader& h, std::span<unsigned char> payload, std::vector<Event>& events);
  void handleUp(const FrameHeader& h, std::span<unsigned char> payload, std::vector<Event>& events);
  void onWritableAgain(std::vector<Event>& events);

  // Strand only, mutex_ not held.
  void doRead();
  void doWrite();
  void tick();
  void dispatch(std::vector<Event>& events);
  void finishClose();

  asio::ip::tcp::socket socket_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  Events ev_;
  Options opt_;

  mutable std::mutex mutex_;
  Phase phase_ = Phase::Handshake;
  bool connector_ = false;
  bool startCalled_ = false;
  std::unique_ptr<ConnectorHandshake> connectorHs_;
  std::unique_ptr<AcceptorHandshake> acceptorHs_;
  std::unique_ptr<FrameCipher> sealer_, opener_;
  Compressor compressor_;
  Decompressor decompressor_;
  std::string closeReason_;
  bool closeReported_ = false;

  std::unordered_map<StreamId, Stream> streams_;
  StreamId nextId_ = 0;
  StreamId lastPeerId_ = 0;
  std::size_t receiveHeld_ = 0;
  bool sendBlocked_ = false;  // send() was refused for the queue limit

  std::deque<BufferPtr> queue_;
  std::vector<BufferPtr> inFlight_;
  std::size_t queued_ = 0;
  bool writing_ = false;

  std::vector<unsigned char> readBuf_;
  std::size_t readPos_ = 0, readLen_ = 0;  ///< unread frames lie in [readPos_, readLen_)
  std::vector<unsigned char> scratch_;  // decompressed payloads
  std::vector<Event> readEvents_;

  std::chrono::steady_clock::time_point started_, lastReceived_, lastSent_, closingSince_;
  Stats stats_;
};

}  // namespace kx::relay
