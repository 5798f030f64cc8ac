#pragma once
// Pack framing of the TCP links: a 4-byte little-endian header word (bits 0-21 body length,
// bits 22-31 header flag) followed by the body. Byte-compatible with the service's library.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kx::net {

/// Largest body the 22-bit length can describe; what this project sets on every pack object.
inline constexpr std::uint32_t kMaxPackBody = 0x3FFFFF;
/// Largest header flag (10 bits).
inline constexpr std::uint16_t kMaxPackFlag = 0x3FF;
inline constexpr std::size_t kPackHeaderSize = 4;

/// Framing parameters of one pack object.
struct PackOptions {
  std::uint32_t maxBody = kMaxPackBody;  ///< 1 .. kMaxPackBody
  std::uint16_t flag = 0;                ///< 0 .. kMaxPackFlag; 0 = flags of received packs are not checked
  bool valid() const { return maxBody >= 1 && maxBody <= kMaxPackBody && flag <= kMaxPackFlag; }
};

/// Appends header + body to `out`. False (nothing appended) for an empty body or one above the
/// maximum: such a send fails locally and the connection is kept.
bool appendPack(std::string& out, std::string_view body, const PackOptions& opt = {});
/// One framed pack, or an empty string when the body cannot be sent (see appendPack).
std::string encodePack(std::string_view body, const PackOptions& opt = {});

/// Incremental decoder for one connection's byte stream: any split or coalescing of packs.
class PackDecoder {
public:
  enum class Error { None, ZeroLength, TooLong, BadFlag };

  explicit PackDecoder(PackOptions opt = {}) : opt_(opt) {}

  /// Feeds received bytes; calls onPack once per complete body, in order (the view is valid
  /// during the call only). Returns the first framing error; the decoder then stays failed and
  /// ignores further input (the owner closes the connection).
  Error feed(std::string_view data, const std::function<void(std::string_view body)>& onPack);

  Error error() const { return error_; }
  /// Bytes of an incomplete pack (header or body) held back so far.
  std::size_t pending() const { return headerHave_ + body_.size(); }
  void reset();

private:
  bool begin(std::uint32_t header);  // validates a header; sets need_ or error_
  void startBody(std::size_t available);

  PackOptions opt_;
  Error error_ = Error::None;
  unsigned char header_[kPackHeaderSize] = {};
  std::size_t headerHave_ = 0;
  std::uint32_t need_ = 0;  // body length of the pack being read, once its header is complete
  std::string body_;
};

const char* toString(PackDecoder::Error e);

}  // namespace kx::net
