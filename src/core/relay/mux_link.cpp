/*
 * Carries many TCP streams and UDP flows, plus control messages, over one socket. Public calls
 * change state under mutex_ and append frames to queue_; the first one queued posts doWrite, which
 * keeps going until the queue is drained. doRead parses frame by frame, lets handleFrame record
 * Events under the lock, and has dispatch run the callbacks after unlocking. Reads, writes, ticks
 * and callbacks all run on strand_. A link goes from Handshake to Up to Closing to Closed: fail or
 * a peer's Close starts the closing, finishClose ends it and reports it once.
 */
#include "core/relay/mux_link.h"

#include "core/net/heap.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kx::relay {

namespace {

using Clock = std::chrono::steady_clock;

// Room for a full sealed frame and then some, so that small frames share a buffer.
constexpr std::size_t kBufferCap = 2 * (kHeaderSize + kMaxWirePayload);
// Spare send buffers shared by the whole process (at most 32 MiB): busy links reuse them, idle
// ones (an edge holds one per hosting device) hold none. Buffers this size would otherwise be
// mapped and unmapped by malloc on every use. Spares no link took for a while are freed, so a
// burst's buffers do not stay with a quiet process.
constexpr std::size_t kPoolKeep = 256;
// Long enough to span the pauses between one transfer and the next: a buffer malloc hands back
// fresh costs a page fault per 4 KiB on its first sealing, which shows in a stream's start.
constexpr auto kSpareIdle = std::chrono::seconds(30);
constexpr std::size_t kReadCap = 256 * 1024;
static_assert(kReadCap >= 2 * (kHeaderSize + kMaxWirePayload), "a partial frame moved to the front must leave room for a whole one");
// Most buffers handed to one gathered write.
constexpr std::size_t kGather = 64;
// Ceiling on one stream's send credit. A larger initial window is cut to it, while a Window frame
// that would pass it ends the link.
constexpr std::uint64_t kMaxCredit = std::uint64_t{1} << 31;
constexpr int kMaxControlDepth = 32;
// How long a closing link waits for the peer's end before tick closes the socket anyway.
constexpr auto kCloseGrace = std::chrono::seconds(2);

// nlohmann's parser copes with depth, but nothing we expect nests; refuse before parsing.
bool shallowJson(std::string_view t) {
  int depth = 0;
  // Brackets inside strings do not count, so {"a":"[[["} has depth 1. An escaped quote does not
  // end its string.
  bool inString = false, escaped = false;
  for (char c : t) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // 32 open brackets pass, the 33rd is refused.
      if (++depth > kMaxControlDepth) return false;
    } else if (c == '}' || c == ']') {
      // Balance is not checked here; that is left to the parser.
      --depth;
    }
  }
  return true;
}

// A peer's reason ends up in our log: no control characters, bounded length.
std::string cleanReason(std::span<const unsigned char> p) {
  std::string s;
  const std::size_t n = std::min(p.size(), kMaxReason);
  s.reserve(n);
  // Bytes from 0x80 up pass unchanged, so UTF-8 text survives; "a", newline, "b" becomes "a?b".
  for (std::size_t i = 0; i < n; ++i) s.push_back(p[i] < 0x20 || p[i] == 0x7F ? '?' : static_cast<char>(p[i]));
  return s;
}

// Once the link is up, these are the only types that may arrive unsealed, for streams opened
// without encryption.
bool isDataType(FrameType t) { return t == FrameType::Data || t == FrameType::Datagram; }

// Streams ended in this process since the heap was last trimmed, and when the last one ended.
std::atomic<std::size_t> releasedSinceTrim{0};
// Kept as a tick count of Clock; burstOver turns it back into a time point.
std::atomic<Clock::rep> lastRelease{0};
// A trim needs this many ended streams and then kTrimQuiet without another one ending.
constexpr std::size_t kTrimAfter = 256;
constexpr auto kTrimQuiet = std::chrono::milliseconds(500);

void noteReleased(std::size_t n) {
  releasedSinceTrim += n;
  lastRelease = Clock::now().time_since_epoch().count();
}

// True once a burst of closes is over (for one caller only).
bool burstOver(Clock::time_point now) {
  if (releasedSinceTrim.load() < kTrimAfter) return false;
  if (now - Clock::time_point(Clock::duration(lastRelease.load())) < kTrimQuiet) return false;
  // Links tick on different threads and several may get this far. After 300 closes the first
  // exchange returns 300 and wins, the next one sees about 0 and returns false.
  return releasedSinceTrim.exchange(0) >= kTrimAfter;
}

}  // namespace

// A run of whole frames laid end to end. A frame never spans two buffers, which is what lets
// payloads be compressed and sealed right where they will be sent from.
struct MuxLink::Buffer {
  std::unique_ptr<unsigned char[]> bytes{new unsigned char[kBufferCap]};  // no need to clear it
  // Bytes filled so far; the next frame starts here.
  std::size_t size = 0;
};

// Has its own mutex because links on different threads share it. It is taken while a link's mutex_
// is held, so nothing may lock a link while holding m.
struct MuxLink::Spares {
  std::mutex m;
  std::vector<BufferPtr> free;
  Clock::time_point lastUsed;
};

MuxLink::Spares& MuxLink::spares() {
  static auto* pool = new Spares;  // never destroyed: links may outlive static destruction
  return *pool;
}

// One stream or UDP flow, kept from its Open until both sides sent Fin, or until it is refused,
// reset or the link closes. Over all streams, recvGranted + held adds up to receiveHeld_; code
// that changes one must change the other.
struct MuxLink::Stream {
  OpenInfo info;
  bool ours = false;         // this side opened it
  bool established = false;  // Open answered with OpenOk
  bool finSent = false, finReceived = false;
  bool blocked = false;  // send() took less than offered; onWritable is owed
  // Bytes the peer still lets us send, counted before compression, as the receiver counts them
  // after decompression.
  std::uint64_t sendCredit = 0;
  std::uint64_t recvGranted = 0;  // the peer may still send this much
  std::uint64_t held = 0;         // delivered, not yet consumed
  std::uint64_t window = 0;       // this stream's receive window; grows for a fast stream
  // When credit last went out; grant measures the stream's speed by it.
  Clock::time_point lastGrant;
  // Read only by tick, to expire quiet UDP flows.
  Clock::time_point lastActive;
};

// A callback recorded under mutex_ and run later by dispatch without it.
struct MuxLink::Event {
  enum Kind { Up, Open, OpenOk, OpenFail, Data, Datagram, Writable, Fin, Reset, Control };
  Event(Kind k, StreamId i = 0, std::span<const char> b = {}, std::string t = {})
      : kind(k), id(i), bytes(b), text(std::move(t)) {}
  Kind kind;
  StreamId id = 0;
  // Points into readBuf_ or scratch_, not at a copy, so it must be delivered before the next frame
  // is handled.
  std::span<const char> bytes;
  std::string text;
  OpenInfo info;
  json::Json json;
};

MuxLink::MuxLink(asio::ip::tcp::socket socket, Events events, Options options)
    : socket_(std::move(socket)),
      strand_(asio::make_strand(socket_.get_executor())),
      timer_(strand_),
      ev_(std::move(events)),
      opt_(options),
      readBuf_(kReadCap),
      scratch_(kMaxPayload) {
  // Keeps minWindow between 1 and window: 0 becomes 1, so a link over its budget still hands out
  // some credit.
  opt_.minWindow = std::max<std::uint32_t>(1, std::min(opt_.minWindow, opt_.window));
}

// Defined here because destroying the members needs the nested types to be complete.
MuxLink::~MuxLink() = default;

std::shared_ptr<MuxLink> MuxLink::connect(asio::ip::tcp::socket socket, std::string device, const Key& deviceKey,
                                          Events events, Options options) {
  std::shared_ptr<MuxLink> link(new MuxLink(std::move(socket), std::move(events), options));
  link->connector_ = true;
  // The connector numbers its streams 1, 3, 5 and the acceptor 2, 4, 6, so both can open streams
  // at the same moment without agreeing on an id.
  link->nextId_ = 1;
  link->connectorHs_ = std::make_unique<ConnectorHandshake>(std::move(device), deviceKey);
  return link;
}

std::shared_ptr<MuxLink> MuxLink::accept(asio::ip::tcp::socket socket, AcceptorHandshake::KeyLookup lookup,
                                         Events events, Options options) {
  std::shared_ptr<MuxLink> link(new MuxLink(std::move(socket), std::move(events), options));
  link->nextId_ = 2;
  link->acceptorHs_ = std::make_unique<AcceptorHandshake>(std::move(lookup));
  return link;
}

// The link must be owned by a shared_ptr. Pending handlers hold one too, so it lives until its
// reads, writes and timer have ended. A second call does nothing.
void MuxLink::start() {
  {
    std::lock_guard lock(mutex_);
    if (startCalled_) return;
    startCalled_ = true;
    started_ = lastReceived_ = lastSent_ = Clock::now();
    std::error_code ignored;
    // Without this, small frames such as Window and Ping could wait in the kernel for more data.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (connector_) {
      const std::string hello = connectorHs_->hello();
      // fail takes an event list, but there is nobody to dispatch one from here.
      std::vector<Event> none;
      if (hello.empty()) fail("device code or key unusable", none);
      else queueFrame(FrameType::Hello, 0, 0, reinterpret_cast<const unsigned char*>(hello.data()), hello.size(), false);
    }
  }
  // Posted so that reading and ticking begin on the strand and not on the caller's thread.
  asio::post(strand_, [self = shared_from_this()] {
    self->doRead();
    self->tick();
  });
}

bool MuxLink::isUp() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::Up;
}

MuxLink::BufferPtr MuxLink::takeBuffer() {
  {
    auto& pool = spares();
    std::lock_guard lock(pool.m);
    if (!pool.free.empty()) {
      pool.lastUsed = Clock::now();
      // The buffer returned last is taken first, as its pages are the likeliest to be still in
      // cache.
      BufferPtr b = std::move(pool.free.back());
      pool.free.pop_back();
      // Returned buffers keep their old fill size.
      b->size = 0;
      return b;
    }
  }
  // The pool is empty; allocate after its lock is released.
  return std::make_unique<Buffer>();
}

void MuxLink::giveBack(std::vector<BufferPtr>& buffers) {
  auto& pool = spares();
  std::lock_guard lock(pool.m);
  if (!buffers.empty()) pool.lastUsed = Clock::now();
  for (auto& b : buffers)
    if (pool.free.size() < kPoolKeep) pool.free.push_back(std::move(b));
  // Frees the buffers the full pool did not take; the others were moved out and are null.
  buffers.clear();
}

// From every link's tick. The state of a connection is spread over many small allocations on
// both sides of the link, and malloc keeps their pages after a burst of closes unless told.
void MuxLink::tidyHeap() {
  const auto now = Clock::now();
  // Swapped out under the lock but freed after it, so other links do not wait for the freeing.
  std::vector<BufferPtr> idle;
  {
    auto& pool = spares();
    std::lock_guard lock(pool.m);
    if (!pool.free.empty() && now - pool.lastUsed > kSpareIdle) idle.swap(pool.free);
  }
  const bool freed = !idle.empty();
  // Must come before releaseHeap, or the memory of these buffers would still be in use when the
  // heap is trimmed.
  idle.clear();
  // burstOver goes first so that its counter is reset even when freed buffers alone would call for
  // a trim.
  if (burstOver(now) || freed) net::releaseHeap();
}

// Builds one frame at the end of queue_; needs mutex_ held. payload may be null when len is 0, and
// may already lie at the frame's own payload position. If sealing fails, the link is closing on
// return, so callers that go on must look at phase_ again.
void MuxLink::queueFrame(FrameType type, std::uint8_t flags, StreamId id, const unsigned char* payload,
                         std::size_t len, bool seal) {
  const std::size_t need = kHeaderSize + len + (seal ? kTagSize : 0);
  // send and sendDatagram compress into the last buffer after making this same check with the
  // uncompressed size. The need here is never larger than theirs, so the frame stays in the buffer
  // that already holds its payload.
  if (queue_.empty() || queue_.back()->size + need > kBufferCap) queue_.push_back(takeBuffer());
  Buffer& b = *queue_.back();
  unsigned char* at = b.bytes.get() + b.size;
  // A sealed payload is encrypted from where it lies straight into the buffer; only a plain one
  // is copied (a payload already in place stays put either way).
  if (!seal && payload && len) std::memmove(at + kHeaderSize, payload, len);
  // The length on the wire includes the tag.
  FrameHeader h{type, static_cast<std::uint8_t>(flags | (seal ? flag::kSealed : 0)), id,
                static_cast<std::uint32_t>(len + (seal ? kTagSize : 0))};
  // The header has to be complete before sealing, because it is authenticated along with the
  // payload.
  writeHeader(h, at);
  if (seal) {
    const unsigned char* from = payload && len ? payload : at + kHeaderSize;
    if (!sealer_ || !sealer_->apply(at, kHeaderSize, from, at + kHeaderSize, len, at + kHeaderSize + len)) {
      // The frame is left out; the link cannot go on without a usable key.
      std::vector<Event> none;
      // b.size has not moved yet, so whatever is queued next overwrites the half-made frame.
      fail(sealer_ && sealer_->exhausted() ? "send key used up" : "sealing failed", none);
      return;
    }
    ++stats_.framesSealed;
  }
  b.size += need;
  // Counts wire bytes, headers and tags included, until doWrite's handler takes them off.
  queued_ += need;
  // Any frame we send puts off the next Ping.
  lastSent_ = Clock::now();
  kickWriter();
}

// Cuts the text to kMaxReason and seals it as soon as there is a key.
void MuxLink::queueText(FrameType type, StreamId id, std::string_view text) {
  text = text.substr(0, kMaxReason);
  queueFrame(type, 0, id, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sealer_ != nullptr);
}

void MuxLink::queueU32(FrameType type, StreamId id, std::uint32_t value) {
  unsigned char word[4];
  putU32(word, value);
  queueFrame(type, 0, id, word, 4, sealer_ != nullptr);
}

// writing_ stays true from this post until the queue is found empty after a write, so two writes
// never overlap. Frames queued meanwhile go out with the next round and need no post.
void MuxLink::kickWriter() {
  if (writing_ || queue_.empty()) return;
  writing_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->doWrite(); });
}

// With a budget of 1000, a window of 256 and 800 already held, 1056 is over the budget and the new
// stream gets minWindow.
std::uint32_t MuxLink::initialWindow() {
  return receiveHeld_ + opt_.window > opt_.linkBudget ? opt_.minWindow : opt_.window;
}

// Credit goes back only for what the consumer has passed on, and only in sizable steps so that
// a trickling consumer does not turn into a stream of tiny frames.
void MuxLink::grant(Stream& s, StreamId id) {
  // Over budget, the stream is only refilled up to minWindow. Credit already given cannot be taken
  // back, so it may have more than the target for a while.
  const std::uint64_t target = receiveHeld_ > opt_.linkBudget ? opt_.minWindow : s.window;
  const std::uint64_t have = s.recvGranted + s.held;
  if (have >= target) return;
  std::uint64_t delta = target - have;
  // With a window of 1000, 600 granted and 100 held, delta is 300 and nothing is sent. With 300
  // granted and 100 held, delta is 600, which is at least 500, and goes out.
  if (delta < target / 2) return;
  const auto now = Clock::now();
  // Growth needs the full target, room below maxWindow, a recent previous grant and budget for the
  // added window.
  if (target == s.window && s.window < opt_.maxWindow && now - s.lastGrant < opt_.growWithin &&
      receiveHeld_ + delta + s.window <= opt_.linkBudget) {
    // Half a window went by in less than growWithin: the round trip of the credit, not the
    // consumer, sets this stream's pace.
    delta += s.window;
    // In the example delta becomes 1600 and the window 2000, which is just what 400 + 1600 fills.
    s.window *= 2;
  }
  s.lastGrant = now;
  s.recvGranted += delta;
  receiveHeld_ += delta;
  queueU32(FrameType::Window, id, static_cast<std::uint32_t>(delta));
}

// Tells a late frame for an ended stream, which is ignored, from one for an id nobody used, which
// ends the link. On a connector whose nextId_ is 7, stream 5 was opened and 9 was not.
bool MuxLink::everOpened(StreamId id) const {
  const bool ours = (id % 2 == 1) == connector_;
  return ours ? id < nextId_ : id <= lastPeerId_;
}

// Takes the stream's unused credit and unconsumed bytes off receiveHeld_. References to the stream
// dangle afterwards, and a later consumed() for it finds nothing, so no byte is subtracted twice.
void MuxLink::dropStream(StreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  receiveHeld_ -= it->second.recvGranted + it->second.held;
  streams_.erase(it);
  noteReleased(1);
}

// Starts an orderly close; needs mutex_ held. The first reason wins, and later calls return at
// once. onClose does not run from here but from finishClose.
void MuxLink::fail(std::string reason, std::vector<Event>& events) {
  if (phase_ == Phase::Closing || phase_ == Phase::Closed) return;
  closeReason_ = std::move(reason);
  const bool canSeal = sealer_ && !sealer_->exhausted();
  const Phase was = phase_;
  phase_ = Phase::Closing;  // before queueing, so a sealing failure cannot recurse
  closingSince_ = Clock::now();
  // During the handshake Close goes out plain. On a link that is up, the peer takes only a sealed
  // one, so without a usable key none is sent.
  if (was == Phase::Handshake || canSeal) {
    const std::string_view text = std::string_view(closeReason_).substr(0, kMaxReason);
    queueFrame(FrameType::Close, 0, 0, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
               canSeal);
  }
  if (!writing_ && queue_.empty()) {
    // Nothing to flush: shut down now (the reader then sees the peer's end, or the grace ends it).
    asio::post(strand_, [self = shared_from_this()] {
      std::error_code ignored;
      self->socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    });
  }
}

void MuxLink::onWritableAgain(std::vector<Event>& events) {
  sendBlocked_ = false;
  for (auto& [id, s] : streams_) {
    // A stream without credit stays blocked although the queue has room again; its next Window
    // frame wakes it.
    if (s.blocked && s.sendCredit > 0) {
      s.blocked = false;
      events.push_back({Event::Writable, id});
    }
  }
}

// Returns 0 when the link is not up, when maxStreams (both sides' streams together) is reached, or
// when the ids have run out. Data can be sent only after onOpenOk.
StreamId MuxLink::open(OpenInfo info) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Up || streams_.size() >= opt_.maxStreams) return 0;
  const StreamId id = nextId_;
  // The last id passed is 0xFFFFFFFD, so nextId_ stops at 0xFFFFFFFF and does not wrap.
  if (id > 0xFFFFFFFFu - 2) return 0;  // ids are never reused: a late frame cannot hit a new stream
  nextId_ += 2;
  // The window travels inside Open and is the credit the peer starts with, so recvGranted below
  // must hold the same number.
  info.window = initialWindow();
  Stream& s = streams_[id];
  s.info = info;
  s.ours = true;
  s.recvGranted = info.window;
  s.window = info.window;
  s.lastActive = s.lastGrant = Clock::now();
  receiveHeld_ += info.window;
  const std::string payload = encodeOpen(info);
  // Open is sealed even when the stream's own data will not be.
  queueFrame(FrameType::Open, 0, id, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), true);
  return id;
}

void MuxLink::accept(StreamId id) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Up) return;
  auto it = streams_.find(id);
  // Only a stream the peer opened and nobody has answered can be accepted; a second call does
  // nothing.
  if (it == streams_.end() || it->second.ours || it->second.established) return;
  Stream& s = it->second;
  const std::uint32_t w = initialWindow();
  s.established = true;
  // Until now the stream had no credit and took up none of the budget.
  s.recvGranted = w;
  s.window = w;
  s.lastGrant = Clock::now();
  receiveHeld_ += w;
  queueU32(FrameType::OpenOk, id, w);
}

// Answers an Open instead of accept(); once accepted, a stream can only be finished or reset.
void MuxLink::refuse(StreamId id, std::string_view reason) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Up) return;
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.ours || it->second.established) return;
  queueText(FrameType::OpenFail, id, reason);
  dropStream(id);
}

// Returns how many bytes were taken. They are in the send queue by then, so the caller may reuse
// its memory. Taking less than offered on a usable stream means that onWritable will follow, and
// the caller offers the rest again then.
std::size_t MuxLink::send(StreamId id, std::span<const char> bytes) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Up) return 0;
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  Stream& s = it->second;
  if (!s.established || s.finSent || s.info.transport != Transport::Tcp) return 0;
  std::size_t taken = 0;
  while (taken < bytes.size() && phase_ == Phase::Up) {
    // Checked before each chunk, so the queue can pass its limit by one frame.
    if (queued_ >= opt_.sendQueueLimit) {
      sendBlocked_ = true;
      s.blocked = true;
      break;
    }
    // With 100 bytes offered and a credit of 30, the first chunk is 30, the second is 0, and send
    // returns 30.
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>({bytes.size() - taken, s.sendCredit, kMaxPayload}));
    // The loop runs only while bytes are left, so 0 means no credit. A Window frame will wake the
    // stream.
    if (chunk == 0) {
      s.blocked = true;
      break;
    }
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data() + taken);
    // Reserves room for the uncompressed size, so the compressor can write at the payload's final
    // place and a chunk that does not shrink fits too.
    const std::size_t need = kHeaderSize + chunk + kTagSize;
    if (queue_.empty() || queue_.back()->size + need > kBufferCap) queue_.push_back(takeBuffer());
    Buffer& b = *queue_.back();
    unsigned char* payload = b.bytes.get() + b.size + kHeaderSize;
    std::size_t len = 0;
    std::uint8_t flags = 0;
    // Compressed straight into the frame; what does not shrink goes as it is.
    if (s.info.compress) len = compressor_.compress(src, chunk, payload, chunk - 1);
    if (len) flags |= flag::kCompressed;
    else len = chunk;
    // A compressed payload is in place already; queueFrame's move onto itself is then a no-op.
    queueFrame(FrameType::Data, flags, id, (flags & flag::kCompressed) ? payload : src, len, s.info.encrypt);
    // Sealing failed and the link is closing; this chunk was not queued and must not count as
    // taken.
    if (phase_ != Phase::Up) break;
    // Charged uncompressed, however small the frame became.
    s.sendCredit -= chunk;
    taken += chunk;
  }
  return taken;
}

// Takes the whole datagram or nothing. Datagrams use no credit and no onWritable follows a false,
// so a refused one is simply lost unless the caller keeps it.
bool MuxLink::sendDatagram(StreamId id, std::span<const char> datagram) {
  std::lock_guard lock(mutex_);
  // Datagrams get an eighth more queue than streams, so bulk data that filled the queue does not
  // shut them out at once: with a limit of 800, streams stop at 800 and datagrams at 900.
  if (phase_ != Phase::Up || datagram.size() > kMaxPayload || queued_ >= opt_.sendQueueLimit + opt_.sendQueueLimit / 8)
    return false;
  auto it = streams_.find(id);
  if (it == streams_.end()) return false;
  Stream& s = it->second;
  if (!s.established || s.info.transport != Transport::Udp) return false;
  s.lastActive = Clock::now();
  const auto* src = reinterpret_cast<const unsigned char*>(datagram.data());
  const std::size_t need = kHeaderSize + datagram.size() + kTagSize;
  if (queue_.empty() || queue_.back()->size + need > kBufferCap) queue_.push_back(takeBuffer());
  Buffer& b = *queue_.back();
  unsigned char* payload = b.bytes.get() + b.size + kHeaderSize;
  std::size_t len = 0;
  // The test for empty also keeps size() - 1 from wrapping around.
  if (s.info.compress && !datagram.empty()) len = compressor_.compress(src, datagram.size(), payload, datagram.size() - 1);
  if (len) queueFrame(FrameType::Datagram, flag::kCompressed, id, payload, len, s.info.encrypt);
  else queueFrame(FrameType::Datagram, 0, id, src, datagram.size(), s.info.encrypt);
  return phase_ == Phase::Up;
}

// The owner calls this once it has passed received bytes on; without it the peer's credit runs dry
// and the stream stalls.
void MuxLink::consumed(StreamId id, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Up) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  // Reporting more than was delivered frees no more than held.
  const std::uint64_t n = std::min<std::uint64_t>(bytes, s.held);
  s.held -= n;
  receiveHeld_ -= n;
  // After the peer's Fin no more data comes, so new credit would only use up budget.
  if (!s.finReceived) grant(s, id);
}

// Ends our direction only; the peer may go on sending. Fin queues behind the data already taken,
// so call this once send() has taken everything.
void MuxLink::finish(StreamId id) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Up) return;
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.established || it->second.finSent) return;
  it->second.finSent = true;
  queueFrame(FrameType::Fin, 0, id, nullptr, 0, true);
  // Both directions have ended. Otherwise the stream stays until the peer's Fin arrives.
  if (it->second.finReceived) dropStream(id);
}

// Ends both directions at once. Data already queued still goes out ahead of the Reset, and frames
// the peer sent before seeing it are ignored on arrival.
void MuxLink::reset(StreamId id, std::string_view reason) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Up || !streams_.count(id)) return;
  queueText(FrameType::Reset, id, reason);
  dropStream(id);
}

bool MuxLink::sendControl(const json::Json& message) {
  const std::string text = json::write(message);
  // The receiver ends the whole link over an oversized message or one that is not an object, so
  // such a message is refused here.
  if (!message.is_object() || text.size() > kMaxControl) return false;
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Up) return false;
  queueFrame(FrameType::Control, 0, 0, reinterpret_cast<const unsigned char*>(text.data()), text.size(), true);
  return phase_ == Phase::Up;
}

// Returns at once. Frames already queued are still sent, and onClose follows later from the
// strand.
void MuxLink::close(std::string_view reason) {
  std::vector<Event> none;
  std::lock_guard lock(mutex_);
  fail(std::string(reason), none);
}

std::size_t MuxLink::credit(StreamId id) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.established) return 0;
  return static_cast<std::size_t>(it->second.sendCredit);
}

MuxLink::Stats MuxLink::stats() const {
  std::lock_guard lock(mutex_);
  Stats s = stats_;
  s.streams = streams_.size();
  s.receiveHeld = receiveHeld_;
  s.sendQueued = queued_;
  return s;
}

// Runs on the strand with writing_ set, so inFlight_ belongs to one write at a time.
void MuxLink::doWrite() {
  std::vector<asio::const_buffer> bufs;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Closed) return;
    while (!queue_.empty() && inFlight_.size() < kGather) {
      // Buffers leave queue_ before the write starts; otherwise queueFrame could append to one
      // that is being sent. inFlight_ keeps them alive until the handler runs.
      inFlight_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    bufs.reserve(inFlight_.size());
    for (auto& b : inFlight_) bufs.emplace_back(b->bytes.get(), b->size);
  }
  asio::async_write(socket_, bufs,
                    asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, std::size_t n) {
                      std::vector<Event> events;
                      bool more = false;
                      {
                        std::lock_guard lock(self->mutex_);
                        giveBack(self->inFlight_);
                        // finishClose may have set queued_ to 0 while this write was under way, so
                        // the subtraction must not go below zero.
                        self->queued_ -= std::min(self->queued_, n);
                        self->stats_.bytesSent += n;
                        if (ec) {
                          if (self->closeReason_.empty()) self->closeReason_ = "send failed: " + ec.message();
                        } else {
                          // Waits until the queue is under half its limit, so that senders are not
                          // woken after each write for a little room: with a limit of 1000 they
                          // resume below 500.
                          if (self->sendBlocked_ && self->queued_ < self->opt_.sendQueueLimit / 2)
                            self->onWritableAgain(events);
                          more = !self->queue_.empty();
                          // When more is waiting, writing_ stays set and this handler itself
                          // starts the next round.
                          if (!more) self->writing_ = false;
                          // The Close frame is out, so our half of the connection can end now.
                          if (!more && self->phase_ == Phase::Closing) {
                            std::error_code ignored;
                            self->socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                          }
                        }
                      }
                      if (ec) return self->finishClose();
                      self->dispatch(events);
                      // Comes after dispatch, so frames that woken senders just queued can join
                      // this round.
                      if (more) self->doWrite();
                    }));
}

// Keeps one read pending at a time. readBuf_ holds unparsed bytes from readPos_ to readLen_, and
// new ones are added behind them.
void MuxLink::doRead() {
  socket_.async_read_some(
      asio::buffer(readBuf_.data() + readLen_, readBuf_.size() - readLen_),
      asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, std::size_t n) {
        if (ec) {
          {
            std::lock_guard lock(self->mutex_);
            // After a Close or a failure the end of the connection is expected, and the earlier
            // reason says more.
            if (self->closeReason_.empty())
              self->closeReason_ = ec == asio::error::eof ? "peer closed the connection" : "receive failed: " + ec.message();
          }
          return self->finishClose();
        }
        self->readLen_ += n;
        std::size_t pos = self->readPos_;
        // Reused across frames: the receive path allocates nothing per frame.
        auto& events = self->readEvents_;
        for (;;) {
          bool stop = false;
          {
            std::lock_guard lock(self->mutex_);
            self->stats_.bytesReceived += n;
            // n is counted on the first pass only.
            n = 0;
            if (self->phase_ == Phase::Closed) return;
            if (self->phase_ == Phase::Closing) {  // waiting for the peer's end; nothing more counts
              pos = self->readLen_;
              break;
            }
            auto r = FrameReader::next(std::span(self->readBuf_.data() + pos, self->readLen_ - pos));
            // The partial frame stays where it is until the next read completes it.
            if (r.status == FrameReader::Status::NeedMore) break;
            if (r.status == FrameReader::Status::Bad) {
              self->fail(r.error, events);
              stop = true;
            } else {
              self->lastReceived_ = Clock::now();
              // The lock is held for one frame at a time and dropped before its callbacks run, so
              // a callback may call send() or accept() on this link.
              self->handleFrame(r.header, r.payload, events);
              pos += r.used;
            }
          }
          self->dispatch(events);
          if (stop) {
            // Nothing after a malformed frame can be parsed, since its length cannot be relied on.
            // Reading goes on only to notice the peer's end.
            pos = self->readLen_;
            break;
          }
        }
        self->readPos_ = pos;
        // Everything is parsed, so the buffer starts over without a copy.
        if (pos == self->readLen_) {
          self->readPos_ = self->readLen_ = 0;
        } else if (self->readBuf_.size() - self->readLen_ < kHeaderSize + kMaxWirePayload) {
          // A partial frame moves to the front only once no whole frame fits behind it: one copy
          // per buffer's worth, not one per read.
          std::memmove(self->readBuf_.data(), self->readBuf_.data() + pos, self->readLen_ - pos);
          self->readLen_ -= pos;
          self->readPos_ = 0;
        }
        self->doRead();
      }));
}

// Runs the handshake and passes frames of a link that is up to handleUp; needs mutex_ held. The
// connector moves on Welcome and the acceptor on Hello and then Auth; another frame, apart from
// Close, fails the link.
void MuxLink::handleFrame(const FrameHeader& h, std::span<unsigned char> payload, std::vector<Event>& events) {
  if (phase_ == Phase::Up) return handleUp(h, payload, events);
  if (phase_ != Phase::Handshake) return;
  if (h.flags != 0) return fail("sealed frame during handshake", events);
  std::string error;
  if (h.type == FrameType::Close) {
    closeReason_ = "peer: " + cleanReason(payload);
    phase_ = Phase::Closing;
    closingSince_ = Clock::now();
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    return;
  }
  if (connector_ && h.type == FrameType::Welcome) {
    auto auth = connectorHs_->welcome(payload, error);
    if (!auth) return fail(error, events);
    // Auth is queued before the phase changes. The public calls send nothing until the link is up,
    // so no sealed frame can get ahead of it.
    queueFrame(FrameType::Auth, 0, 0, reinterpret_cast<const unsigned char*>(auth->data()), auth->size(), false);
    sealer_ = std::make_unique<FrameCipher>(connectorHs_->keys().send, FrameCipher::Direction::Seal, opt_.framesPerKey);
    opener_ = std::make_unique<FrameCipher>(connectorHs_->keys().receive, FrameCipher::Direction::Open, opt_.framesPerKey);
    phase_ = Phase::Up;
    // The device name is copied into the event, because the next line destroys the handshake that
    // owns it.
    events.push_back({Event::Up, 0, {}, connectorHs_->keys().device});
    connectorHs_.reset();
    return;
  }
  if (!connector_ && h.type == FrameType::Hello && !sealer_ && acceptorHs_) {
    auto welcome = acceptorHs_->hello(payload, error);
    if (!welcome) return fail(error, events);
    queueFrame(FrameType::Welcome, 0, 0, reinterpret_cast<const unsigned char*>(welcome->data()), welcome->size(),
               false);
    return;
  }
  if (!connector_ && h.type == FrameType::Auth && acceptorHs_) {
    // The connector learns no more from a failure than "closed": the reason stays here.
    if (!acceptorHs_->auth(payload, error)) {
      // fail copies its text into the Close frame right away, so replacing closeReason_ afterwards
      // changes only what onClose reports here.
      fail("authentication failed", events);
      closeReason_ = error;
      return;
    }
    sealer_ = std::make_unique<FrameCipher>(acceptorHs_->keys().send, FrameCipher::Direction::Seal, opt_.framesPerKey);
    opener_ = std::make_unique<FrameCipher>(acceptorHs_->keys().receive, FrameCipher::Direction::Open, opt_.framesPerKey);
    phase_ = Phase::Up;
    events.push_back({Event::Up, 0, {}, acceptorHs_->keys().device});
    acceptorHs_.reset();
    return;
  }
  fail("unexpected frame during handshake", events);
}

// Handles a frame on a link that is up: opens the seal, decompresses if flagged, then acts by
// type. A broken rule fails the whole link, not just the stream, while a frame for a stream that
// has ended is dropped.
void MuxLink::handleUp(const FrameHeader& h, std::span<unsigned char> payload, std::vector<Event>& events) {
  const bool sealed = h.flags & flag::kSealed;
  if (sealed) {
    // Every sealed frame is opened in order, even one for a stream already gone, to keep the
    // counters of both sides in step.
    if (payload.size() < kTagSize) return fail("sealed frame too short", events);
    const std::size_t n = payload.size() - kTagSize;
    // The header lies directly in front of the payload in readBuf_, so this authenticates its
    // bytes as received. payload must therefore still be the span FrameReader returned. Decryption
    // happens in place.
    if (!opener_->apply(payload.data() - kHeaderSize, kHeaderSize, payload.data(), n, payload.data() + n))
      return fail(opener_->exhausted() ? "receive key used up" : "frame failed authentication", events);
    ++stats_.framesOpened;
    payload = payload.first(n);
  } else if (!isDataType(h.type)) {
    return fail("unsealed link frame", events);
  }

  if (isDataType(h.type)) {
    auto it = streams_.find(h.stream);
    if (it == streams_.end()) {
      // Reset meanwhile (its credit went with it); a stream never opened is the peer's fault.
      if (!everOpened(h.stream)) fail("frame for a stream never opened", events);
      return;
    }
    Stream& s = it->second;
    // A stream is either sealed throughout or not at all, as its Open said.
    if (sealed != s.info.encrypt) return fail("sealing does not match the stream", events);
    // For a stream we opened, the window went out with Open, so the peer already has credit.
    if (!s.established && !s.ours) return fail("data before the stream was accepted", events);
    if (h.flags & flag::kCompressed) {
      // scratch_ holds kMaxPayload bytes, which bounds what a small frame can expand to. It is
      // shared by all streams and overwritten by the next compressed frame.
      auto n = decompressor_.decompress(payload.data(), payload.size(), scratch_.data(), scratch_.size());
      if (!n) return fail("undecodable compressed frame", events);
      payload = std::span(scratch_.data(), *n);
    }
    const std::span<const char> bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (h.type == FrameType::Datagram) {
      if (s.info.transport != Transport::Udp) return fail("datagram on a TCP stream", events);
      s.lastActive = Clock::now();
      events.push_back({Event::Datagram, h.stream, bytes});
      return;
    }
    if (s.info.transport != Transport::Tcp) return fail("stream data on a UDP flow", events);
    if (s.finReceived) return fail("data after the end of the stream", events);
    if (payload.size() > s.recvGranted) return fail("window exceeded", events);
    // The bytes move from granted to held and receiveHeld_ stays the same: 1000 granted and 300
    // received leaves 700 and 300. consumed() is what frees them.
    s.recvGranted -= payload.size();
    s.held += payload.size();
    events.push_back({Event::Data, h.stream, bytes});
    return;
  }

  switch (h.type) {
    case FrameType::Ping:
      if (payload.size() > 8) return fail("oversized ping", events);
      queueFrame(FrameType::Pong, 0, 0, payload.data(), payload.size(), true);
      return;
    // Its arrival already refreshed lastReceived_ in doRead, and nothing else is needed.
    case FrameType::Pong:
      return;
    case FrameType::Control: {
      const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
      // Both limits are tested before the parser sees the text.
      if (text.size() > kMaxControl || !shallowJson(text)) return fail("oversized control message", events);
      auto value = json::parse(text);
      if (!value || !value->is_object()) return fail("malformed control message", events);
      Event e{Event::Control};
      e.json = std::move(*value);
      events.push_back(std::move(e));
      return;
    }
    case FrameType::Close:
      closeReason_ = "peer: " + cleanReason(payload);
      phase_ = Phase::Closing;
      closingSince_ = Clock::now();
      // If a write is running, its handler shuts the sending side down once the queue is empty.
      if (!writing_) {
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      }
      return;
    case FrameType::Open: {
      const bool peerParity = (h.stream % 2 == 0) == connector_;
      // The peer's ids must have its parity and keep rising. After stream 4, 6 or 10 is fine, but
      // 4 again ends the link.
      if (!peerParity || h.stream <= lastPeerId_) return fail("bad stream id", events);
      // Recorded before the checks below, so frames that follow an Open we turn down count as late
      // and not as an error.
      lastPeerId_ = h.stream;
      auto info = decodeOpen(payload);
      if (!info) return fail("malformed open", events);
      // Only this stream is turned down; the link carries on.
      if (streams_.size() >= opt_.maxStreams) {
        queueText(FrameType::OpenFail, h.stream, "too many streams");
        return;
      }
      Stream& s = streams_[h.stream];
      s.info = *info;
      // Our credit is known now, but send() takes nothing until accept() marks the stream
      // established.
      s.sendCredit = std::min<std::uint64_t>(info->window, kMaxCredit);
      s.lastActive = Clock::now();
      Event e{Event::Open, h.stream};
      e.info = *info;
      events.push_back(std::move(e));
      return;
    }
    default:
      break;
  }

  // The rest concern one stream; a stream already gone makes them moot.
  auto it = streams_.find(h.stream);
  if (it == streams_.end()) {
    if (!everOpened(h.stream)) fail("frame for a stream never opened", events);
    return;
  }
  Stream& s = it->second;
  switch (h.type) {
    case FrameType::OpenOk:
      if (!s.ours || s.established || payload.size() != 4) return fail("unexpected open answer", events);
      s.established = true;
      // The answer's payload is the window the peer grants us.
      s.sendCredit = std::min<std::uint64_t>(getU32(payload.data()), kMaxCredit);
      events.push_back({Event::OpenOk, h.stream});
      return;
    case FrameType::OpenFail:
      if (!s.ours || s.established) return fail("unexpected open answer", events);
      events.push_back({Event::OpenFail, h.stream, {}, cleanReason(payload)});
      // The event holds its own id and text, so the stream can go before the callback runs.
      dropStream(h.stream);
      return;
    case FrameType::Window: {
      if (payload.size() != 4) return fail("malformed window update", events);
      const std::uint32_t delta = getU32(payload.data());
      // The sum is taken in 64 bits, so the comparison itself cannot overflow.
      if (delta == 0 || s.sendCredit + delta > kMaxCredit) return fail("window overflow", events);
      s.sendCredit += delta;
      // If the send queue is full as well, the stream stays blocked and onWritableAgain wakes it
      // later.
      if (s.blocked && !sendBlocked_) {
        s.blocked = false;
        events.push_back({Event::Writable, h.stream});
      }
      return;
    }
    case FrameType::Fin:
      if (s.finReceived) return;
      s.finReceived = true;
      events.push_back({Event::Fin, h.stream});
      // Bytes not yet consumed leave receiveHeld_ together with the stream.
      if (s.finSent) dropStream(h.stream);
      return;
    case FrameType::Reset:
      events.push_back({Event::Reset, h.stream, {}, cleanReason(payload)});
      dropStream(h.stream);
      return;
    default:
      return fail("unexpected frame", events);
  }
}

// The link's clock: enforces the time limits, sends pings, expires UDP flows and tidies the heap,
// then sets the timer again until the link is closed.
void MuxLink::tick() {
  std::vector<Event> events;
  bool closeNow = false;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Closed) return;
    const auto now = Clock::now();
    if (phase_ == Phase::Handshake && now - started_ > opt_.handshakeLimit) {
      fail("handshake timed out", events);
    } else if (phase_ == Phase::Closing) {
      closeNow = now - closingSince_ > kCloseGrace;
    } else if (phase_ == Phase::Up) {
      // Any frame counts as a sign of life. A peer with nothing to say still answers our pings.
      if (now - lastReceived_ > opt_.idleLimit) {
        fail("peer silent for too long", events);
      } else {
        // Pings go out only when we have sent nothing else for pingEvery.
        if (now - lastSent_ >= opt_.pingEvery) queueFrame(FrameType::Ping, 0, 0, nullptr, 0, true);
        // Collected first, because dropStream erases from the map this loop walks.
        std::vector<StreamId> idle;
        for (auto& [id, s] : streams_)
          if (s.info.transport == Transport::Udp && now - s.lastActive > opt_.udpIdle) idle.push_back(id);
        for (StreamId id : idle) {
          // Queueing the previous Reset may have failed the link.
          if (phase_ != Phase::Up) break;
          queueText(FrameType::Reset, id, "idle");
          dropStream(id);
          events.push_back({Event::Reset, id, {}, "idle"});
        }
      }
    }
  }
  // Returns without setting the timer again.
  if (closeNow) return finishClose();
  dispatch(events);
  tidyHeap();
  const auto shortest = std::min({opt_.pingEvery, opt_.idleLimit, opt_.udpIdle, opt_.handshakeLimit});
  // A quarter of the shortest limit, kept within 20 to 1000 ms: 200 ms gives 50 ms, 10 s gives
  // 1000 ms and not 2500.
  const auto period = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(20),
                                                            std::chrono::milliseconds(1000));
  timer_.expires_after(period);
  timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
    // finishClose cancels the timer, and the error that brings ends the chain.
    if (!ec) self->tick();
  }));
}

// Runs on the strand and must be called without mutex_, as callbacks call public methods that lock
// it. Such a call can start a close but not reach finishClose, so ev_ is not replaced while a
// callback runs.
void MuxLink::dispatch(std::vector<Event>& events) {
  for (auto& e : events) {
    switch (e.kind) {
      case Event::Up: if (ev_.onUp) ev_.onUp(e.text); break;
      case Event::Open: if (ev_.onOpen) ev_.onOpen(e.id, e.info); break;
      case Event::OpenOk: if (ev_.onOpenOk) ev_.onOpenOk(e.id); break;
      case Event::OpenFail: if (ev_.onOpenFail) ev_.onOpenFail(e.id, e.text); break;
      case Event::Data: if (ev_.onData) ev_.onData(e.id, e.bytes); break;
      case Event::Datagram: if (ev_.onDatagram) ev_.onDatagram(e.id, e.bytes); break;
      case Event::Writable: if (ev_.onWritable) ev_.onWritable(e.id); break;
      case Event::Fin: if (ev_.onFin) ev_.onFin(e.id); break;
      case Event::Reset: if (ev_.onReset) ev_.onReset(e.id, e.text); break;
      case Event::Control: if (ev_.onControl) ev_.onControl(e.json); break;
    }
  }
  // Clearing keeps the capacity, which lets doRead reuse its list.
  events.clear();
}

// Final step, reached from a failed read, a failed write or the end of the grace period. Several
// of these can happen on one link; closeReported_ lets the first through, so onClose runs once.
void MuxLink::finishClose() {
  std::string reason;
  {
    std::lock_guard lock(mutex_);
    if (closeReported_) return;
    closeReported_ = true;
    phase_ = Phase::Closed;
    reason = closeReason_.empty() ? "closed" : closeReason_;
    noteReleased(streams_.size());
    // No Reset event is raised for these streams; onClose stands for them all.
    streams_.clear();
    receiveHeld_ = 0;
    // inFlight_ is left alone, since a pending write may still be using it; that write's handler
    // gives the buffers back.
    queue_.clear();
    queued_ = 0;
  }
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  timer_.cancel();
  // Moved out first, because ev_ is emptied before the call.
  auto onClose = std::move(ev_.onClose);
  // Owners' callbacks often hold the link; letting them go here breaks that cycle.
  ev_ = {};
  if (onClose) onClose(reason);
}

}  // namespace kx::relay
