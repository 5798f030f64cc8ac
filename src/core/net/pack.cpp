/*
 * Frames bodies for a byte stream and cuts the stream back into bodies. Sending puts one header
 * word before each body. The decoder keeps its place between feed() calls: it gathers a split
 * header in header_, checks it with begin(), then gathers the body in body_ until need_ bytes are
 * there. A bad header stops it until reset(), since the next pack boundary is then unknown.
 */
#include "core/net/pack.h"

#include <algorithm>

namespace kx::net {

bool appendPack(std::string& out, std::string_view body, const PackOptions& opt) {
  // The second limit holds even if maxBody is set higher; a longer body would spill into the flag
  // bits.
  if (body.empty() || body.size() > opt.maxBody || body.size() > kMaxPackBody) return false;
  // A 5-byte body with flag 1 gives 0x00400005, sent as 05 00 40 00.
  const std::uint32_t h = static_cast<std::uint32_t>(body.size()) | (std::uint32_t(opt.flag & kMaxPackFlag) << 22);
  const char hdr[kPackHeaderSize] = {char(h & 0xFF), char((h >> 8) & 0xFF), char((h >> 16) & 0xFF),
                                     char((h >> 24) & 0xFF)};
  out.reserve(out.size() + kPackHeaderSize + body.size());
  out.append(hdr, kPackHeaderSize);
  out.append(body);
  return true;
}

std::string encodePack(std::string_view body, const PackOptions& opt) {
  std::string out;
  appendPack(out, body, opt);
  return out;
}

void PackDecoder::reset() {
  error_ = Error::None;
  headerHave_ = 0;
  need_ = 0;
  body_.clear();
}

// Runs before any body byte is stored, so a refused length reserves no memory. An expected flag of
// 0 accepts any flag.
bool PackDecoder::begin(std::uint32_t h) {
  const std::uint32_t len = h & kMaxPackBody;
  const std::uint16_t flag = static_cast<std::uint16_t>(h >> 22);
  if (len == 0) error_ = Error::ZeroLength;
  else if (len > opt_.maxBody) error_ = Error::TooLong;
  else if (opt_.flag != 0 && flag != opt_.flag) error_ = Error::BadFlag;
  need_ = len;
  return error_ == Error::None;
}

static std::uint32_t readHeader(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

PackDecoder::Error PackDecoder::feed(std::string_view data,
                                     const std::function<void(std::string_view body)>& onPack) {
  while (error_ == Error::None && !data.empty()) {
    if (headerHave_ == 0 && data.size() >= kPackHeaderSize) {
      // Fast path: a pack that lies whole in this read is handed over without a copy.
      if (!begin(readHeader(reinterpret_cast<const unsigned char*>(data.data())))) break;
      // Comparing against what follows the header avoids adding to a length taken from the wire.
      if (data.size() - kPackHeaderSize >= need_) {
        onPack(data.substr(kPackHeaderSize, need_));
        data.remove_prefix(kPackHeaderSize + need_);
        need_ = 0;
        continue;
      }
      std::copy_n(data.data(), kPackHeaderSize, header_);
      headerHave_ = kPackHeaderSize;
      data.remove_prefix(kPackHeaderSize);
      startBody(data.size());
    } else if (headerHave_ < kPackHeaderSize) {
      // A header may arrive a byte at a time; 3 bytes held means just 1 more is taken here.
      const std::size_t n = std::min(kPackHeaderSize - headerHave_, data.size());
      std::copy_n(data.data(), n, header_ + headerHave_);
      headerHave_ += n;
      data.remove_prefix(n);
      if (headerHave_ < kPackHeaderSize) break;
      if (!begin(readHeader(header_))) break;
      startBody(data.size());
    }
    // A body begun in an earlier call resumes here directly, as its header is complete and neither
    // branch above runs.
    const std::size_t n = std::min<std::size_t>(need_ - body_.size(), data.size());
    body_.append(data.data(), n);
    data.remove_prefix(n);
    if (body_.size() == need_) {
      // The view points into body_, so the state is cleared only after the callback returns.
      onPack(body_);
      headerHave_ = 0;
      need_ = 0;
      body_.clear();
    }
  }
  return error_;
}

void PackDecoder::startBody(std::size_t available) {
  body_.clear();
  // Reserve no more than what is here plus a margin: a hostile header must not make every
  // connection allocate 4 MiB up front.
  body_.reserve(std::min<std::size_t>(need_, std::max<std::size_t>(available, 64 * 1024)));
}

const char* toString(PackDecoder::Error e) {
  switch (e) {
    case PackDecoder::Error::None: return "no error";
    case PackDecoder::Error::ZeroLength: return "pack of zero length";
    case PackDecoder::Error::TooLong: return "pack above the maximum size";
    case PackDecoder::Error::BadFlag: return "pack header flag mismatch";
  }
  return "?";
}

}  // namespace kx::net
