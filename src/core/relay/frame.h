#pragma once
// Frames of the tunnel link between q7tunnel and an edge. Every frame is a fixed 10-byte header
// (type u8, flags u8, stream id u32, length u32, big-endian) followed by `length` payload bytes.
// Stream 0 is the link itself (handshake, keep-alive, control, close). The layout is written up
// in docs/protocol.md; peers of this wire are only our own programs.
#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kx::relay {

using StreamId = std::uint32_t;

enum class FrameType : std::uint8_t {
  Hello = 0x01,      ///< connector -> acceptor: version, device code, ECDH key, nonce
  Welcome = 0x02,    ///< acceptor -> connector: ECDH key, nonce, proof of the device key
  Auth = 0x03,       ///< connector -> acceptor: proof of the device key
  Open = 0x10,       ///< a new outside connection or UDP flow (OpenInfo)
  OpenOk = 0x11,     ///< payload: the acceptor's initial receive window (u32)
  OpenFail = 0x12,   ///< payload: reason text (UTF-8)
  Data = 0x13,       ///< stream bytes, counted against the receiver's window
  Datagram = 0x14,   ///< one whole UDP datagram of a flow, not windowed
  Window = 0x15,     ///< payload: credit increment (u32)
  Fin = 0x16,        ///< the sender will send no more data on this stream
  Reset = 0x17,      ///< the stream is gone both ways; payload: reason text
  Ping = 0x18,       ///< payload echoed by Pong (at most 8 bytes)
  Pong = 0x19,
  Control = 0x1A,    ///< room control: one JSON object
  Close = 0x1B,      ///< the link is closing; payload: reason text
};

namespace flag {
inline constexpr std::uint8_t kSealed = 0x01;      ///< payload is AES-256-GCM ciphertext || tag
inline constexpr std::uint8_t kCompressed = 0x02;  ///< payload (after opening) is one zstd frame
inline constexpr std::uint8_t kKnown = kSealed | kCompressed;
}  // namespace flag

inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::size_t kTagSize = 16;
/// Largest plaintext payload of a frame; a compressed payload never exceeds it either.
inline constexpr std::size_t kMaxPayload = 64 * 1024;
/// Largest length field accepted on the wire (a sealed maximum payload).
inline constexpr std::size_t kMaxWirePayload = kMaxPayload + kTagSize;
/// Control messages fit one frame: the largest is a room with full black and white lists on an
/// edge process's control link.
inline constexpr std::size_t kMaxControl = kMaxPayload;
/// Reason texts are cut to this many bytes when sent.
inline constexpr std::size_t kMaxReason = 256;

struct FrameHeader {
  FrameType type{};
  std::uint8_t flags = 0;
  StreamId stream = 0;
  std::uint32_t length = 0;
};

void writeHeader(const FrameHeader& h, unsigned char* out);
/// The header's fields as they stand; checkHeader judges them.
FrameHeader readHeader(const unsigned char* in);
/// Why a header cannot start a valid frame (unknown type or flag, oversized length, a link frame
/// on a stream or the other way round), or nullopt when it can.
std::optional<std::string> checkHeader(const FrameHeader& h);

/// Cuts frames out of a byte stream. Feed what arrived; take frames while they are whole. The
/// length is judged before any payload is awaited, so an oversized claim costs nothing.
class FrameReader {
public:
  enum class Status { Frame, NeedMore, Bad };
  struct Result {
    Status status = Status::NeedMore;
    FrameHeader header;
    std::span<unsigned char> payload;  ///< into the caller's bytes: may be opened in place
    std::size_t used = 0;              ///< bytes this frame took (header + payload)
    std::string error;
  };
  /// Looks at the front of `bytes` only.
  static Result next(std::span<unsigned char> bytes);
};

enum class Transport : std::uint8_t { Tcp = 1, Udp = 2 };

namespace option {
inline constexpr std::uint8_t kEncrypt = 0x01;
inline constexpr std::uint8_t kCompress = 0x02;
}  // namespace option

/// What an Open frame carries: which room, how the stream travels, and the outside user's
/// address as the edge saw it (source) with the public address it came to (destination).
struct OpenInfo {
  std::uint32_t room = 0;
  Transport transport = Transport::Tcp;
  bool encrypt = false;
  bool compress = false;
  std::uint8_t proxyVersion = 0;  ///< 0 none, 1 or 2: the PROXY header the LAN service receives
  asio::ip::address source;
  std::uint16_t sourcePort = 0;
  asio::ip::address destination;
  std::uint16_t destinationPort = 0;
  std::uint32_t window = 0;  ///< the opener's initial receive window for this stream
  bool operator==(const OpenInfo&) const = default;
};

std::string encodeOpen(const OpenInfo& info);
/// nullopt for a wrong size, an unknown transport, option or family, or a PROXY version above 2.
std::optional<OpenInfo> decodeOpen(std::span<const unsigned char> payload);

void putU32(unsigned char* out, std::uint32_t v);
std::uint32_t getU32(const unsigned char* in);

}  // namespace kx::relay
