/*
 * Packs and unpacks frame headers and Open payloads in big-endian order, and refuses received
 * bytes that break the format. On the receiving side FrameReader::next reads a header, has
 * checkHeader judge it and then waits for the payload; decodeOpen parses an Open payload into an
 * OpenInfo, the inverse of encodeOpen. Nothing here keeps state: the caller owns the buffer and
 * removes consumed bytes itself.
 */
#include "core/relay/frame.h"

namespace kx::relay {

void putU32(unsigned char* out, std::uint32_t v) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}

std::uint32_t getU32(const unsigned char* in) {
  // Widening each byte first matters: a plain byte promotes to int, where a value of 0x80 or more
  // shifted by 24 would reach the sign bit.
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

void writeHeader(const FrameHeader& h, unsigned char* out) {
  out[0] = static_cast<unsigned char>(h.type);
  out[1] = h.flags;
  putU32(out + 2, h.stream);
  putU32(out + 6, h.length);
}

FrameHeader readHeader(const unsigned char* in) {
  FrameHeader h;
  // The cast holds even for a byte that names no enumerator, since the enum has a fixed underlying
  // type; scopeOf sorts such values out.
  h.type = static_cast<FrameType>(in[0]);
  h.flags = in[1];
  h.stream = getU32(in + 2);
  h.length = getU32(in + 6);
  return h;
}

namespace {

enum class Scope { Link, Stream, Unknown };

// A new frame type must be listed in one of these groups, or checkHeader refuses it as unknown.
Scope scopeOf(FrameType t) {
  switch (t) {
    case FrameType::Hello:
    case FrameType::Welcome:
    case FrameType::Auth:
    case FrameType::Ping:
    case FrameType::Pong:
    case FrameType::Control:
    case FrameType::Close:
      return Scope::Link;
    case FrameType::Open:
    case FrameType::OpenOk:
    case FrameType::OpenFail:
    case FrameType::Data:
    case FrameType::Datagram:
    case FrameType::Window:
    case FrameType::Fin:
    case FrameType::Reset:
      return Scope::Stream;
  }
  return Scope::Unknown;
}

}  // namespace

std::optional<std::string> checkHeader(const FrameHeader& h) {
  const Scope scope = scopeOf(h.type);
  if (scope == Scope::Unknown) return "unknown frame type " + std::to_string(static_cast<unsigned>(h.type));
  if (h.flags & ~flag::kKnown) return "unknown frame flags";
  if (h.length > kMaxWirePayload) return "frame longer than " + std::to_string(kMaxWirePayload) + " bytes";
  if (scope == Scope::Link && h.stream != 0) return "link frame on a stream";
  if (scope == Scope::Stream && h.stream == 0) return "stream frame without a stream";
  // Only stream bytes are worth compressing; a compressed anything-else is a confused peer.
  if ((h.flags & flag::kCompressed) && h.type != FrameType::Data && h.type != FrameType::Datagram)
    return "compressed control frame";
  return std::nullopt;
}

// Frame means the caller drops `used` bytes and calls again; NeedMore leaves `used` at 0 and wants
// the same bytes with more behind them. A Data header with length 5 needs 15 bytes in all, so 12
// give NeedMore. The payload points into the caller's buffer and must be dealt with before those
// bytes move.
FrameReader::Result FrameReader::next(std::span<unsigned char> bytes) {
  Result r;
  if (bytes.size() < kHeaderSize) return r;
  r.header = readHeader(bytes.data());
  if (auto why = checkHeader(r.header)) {
    r.status = Status::Bad;
    r.error = std::move(*why);
    return r;
  }
  const std::size_t total = kHeaderSize + r.header.length;
  if (bytes.size() < total) return r;
  r.status = Status::Frame;
  r.payload = bytes.subspan(kHeaderSize, r.header.length);
  r.used = total;
  return r;
}

namespace {

void putAddress(std::string& out, const asio::ip::address& a, bool v6) {
  if (v6) {
    // An IPv4 address becomes its IPv4-mapped IPv6 form. decodeOpen does not map it back, so a
    // mixed pair returns with two IPv6 addresses.
    const auto b = a.is_v6() ? a.to_v6().to_bytes()
                             : asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    // to_v4 throws on an IPv6 address; encodeOpen passes v6 = false only when both ends are IPv4.
    const auto b = a.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
}

void putU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

}  // namespace

// room u32 | transport u8 | options u8 | proxy u8 | window u32 | family u8 (4 or 6) |
// source address | source port u16 | destination address | destination port u16
std::string encodeOpen(const OpenInfo& info) {
  // One family for both ends keeps the PROXY header expressible; a mixed pair goes as IPv6.
  const bool v6 = info.source.is_v6() || info.destination.is_v6();
  std::string out;
  out.reserve(12 + 2 * (v6 ? 18 : 6));
  unsigned char word[4];
  putU32(word, info.room);
  out.append(reinterpret_cast<char*>(word), 4);
  out.push_back(static_cast<char>(info.transport));
  out.push_back(static_cast<char>((info.encrypt ? option::kEncrypt : 0) | (info.compress ? option::kCompress : 0)));
  out.push_back(static_cast<char>(info.proxyVersion));
  putU32(word, info.window);
  out.append(reinterpret_cast<char*>(word), 4);
  out.push_back(v6 ? 6 : 4);
  putAddress(out, info.source, v6);
  putU16(out, info.sourcePort);
  putAddress(out, info.destination, v6);
  putU16(out, info.destinationPort);
  return out;
}

std::optional<OpenInfo> decodeOpen(std::span<const unsigned char> p) {
  constexpr std::size_t fixed = 12;
  if (p.size() < fixed) return std::nullopt;
  OpenInfo info;
  info.room = getU32(p.data());
  const auto transport = p[4];
  if (transport != 1 && transport != 2) return std::nullopt;
  info.transport = static_cast<Transport>(transport);
  const auto options = p[5];
  if (options & ~(option::kEncrypt | option::kCompress)) return std::nullopt;
  info.encrypt = options & option::kEncrypt;
  info.compress = options & option::kCompress;
  info.proxyVersion = p[6];
  if (info.proxyVersion > 2) return std::nullopt;
  info.window = getU32(p.data() + 7);
  const auto family = p[11];
  if (family != 4 && family != 6) return std::nullopt;
  const std::size_t addr = family == 4 ? 4 : 16;
  // The exact size, 24 bytes for IPv4 or 48 for IPv6, keeps every read below in bounds and refuses
  // trailing bytes.
  if (p.size() != fixed + 2 * (addr + 2)) return std::nullopt;
  auto readAddress = [&](std::size_t at) -> asio::ip::address {
    if (family == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy_n(p.data() + at, 4, b.begin());
      return asio::ip::address_v4(b);
    }
    asio::ip::address_v6::bytes_type b;
    std::copy_n(p.data() + at, 16, b.begin());
    return asio::ip::address_v6(b);
  };
  // For IPv4 the offsets run 12 source, 16 port, 18 destination, 22 port, ending at 24.
  std::size_t at = fixed;
  info.source = readAddress(at);
  at += addr;
  info.sourcePort = static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
  at += 2;
  info.destination = readAddress(at);
  at += addr;
  info.destinationPort = static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
  return info;
}

}  // namespace kx::relay
