/*
 * Checks the relay's byte layouts with no connection involved: frame headers, the payload that
 * opens a stream, and the PROXY header sent ahead of a connection. Frames are built with the real
 * header writer, though the claimed length can be made to differ from the payload. The reader is
 * given a growing buffer and reports how many bytes a frame used, and the caller removes them
 * before asking again. The open payload is encoded, decoded and compared, then damaged one byte at
 * a time, while PROXY headers are compared with complete expected strings.
 */
#include "core/relay/frame.h"
#include "core/relay/proxy_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace kx::relay;

namespace {

// Copying by iterator keeps zero bytes inside a payload.
std::vector<unsigned char> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// The type is a plain integer so that tests can write values that FrameType does not name. Without
// claimedLength the header states the true payload size.
std::vector<unsigned char> frame(std::uint8_t type, std::uint8_t flags, StreamId id, std::string_view payload,
                                 std::optional<std::uint32_t> claimedLength = std::nullopt) {
  std::vector<unsigned char> out(kHeaderSize);
  writeHeader({static_cast<FrameType>(type), flags, id,
               claimedLength.value_or(static_cast<std::uint32_t>(payload.size()))},
              out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// make_address throws on bad text, so a mistyped address fails the test instead of comparing as a
// default one.
asio::ip::address ip(const char* s) { return asio::ip::make_address(s); }

}  // namespace

TEST(FrameReader, CutsWholeFramesOutOfAByteStreamInAnyChunking) {
  std::vector<unsigned char> stream;
  // The Fin has no payload, so the reader must deliver it from its header alone and not wait for
  // more bytes.
  const std::vector<std::pair<FrameType, std::string>> sent = {
      {FrameType::Data, "hello"}, {FrameType::Fin, ""}, {FrameType::Data, std::string(70000 - 6000, 'x')}};
  StreamId id = 7;
  for (auto& [t, p] : sent) {
    auto f = frame(static_cast<std::uint8_t>(t), 0, id, p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // One byte at a time splits everything, 9 stops one byte short of the ten-byte header, 4096 cuts
  // through the long payload, and the last size delivers all three frames at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{9}, std::size_t{4096}, stream.size()}) {
    std::vector<unsigned char> buf;
    std::vector<std::pair<FrameType, std::string>> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      buf.insert(buf.end(), stream.begin() + at, stream.begin() + std::min(stream.size(), at + chunk));
      // One chunk can complete several frames, so the reader is asked until it needs more.
      for (;;) {
        auto r = FrameReader::next(buf);
        ASSERT_NE(r.status, FrameReader::Status::Bad) << r.error;
        if (r.status == FrameReader::Status::NeedMore) break;
        EXPECT_EQ(r.header.stream, id);
        // The payload is copied out before the erase below removes the frame's bytes.
        got.emplace_back(r.header.type, std::string(r.payload.begin(), r.payload.end()));
        // The used count covers header and payload; without the erase the same frame would be
        // returned again.
        buf.erase(buf.begin(), buf.begin() + r.used);
      }
    }
    EXPECT_EQ(got, sent) << "chunk " << chunk;
    EXPECT_TRUE(buf.empty());
  }
}

TEST(FrameReader, RejectsMalformedHeadersBeforeAnyPayloadArrives) {
  struct Case {
    const char* name;
    std::uint8_t type, flags;
    StreamId stream;
    // The length is only what the header claims. 0xFFFFFFFF also catches a size check done in 32
    // bits, where adding the ten header bytes would wrap round to 9.
    std::uint32_t length;
  } cases[] = {
      {"unknown type", 0x7F, 0, 1, 0},
      {"type zero", 0x00, 0, 0, 0},
      {"unknown flag", static_cast<std::uint8_t>(FrameType::Data), 0x80, 1, 0},
      {"oversized", static_cast<std::uint8_t>(FrameType::Data), 0, 1, kMaxWirePayload + 1},
      {"huge", static_cast<std::uint8_t>(FrameType::Data), 0, 1, 0xFFFFFFFFu},
      {"link frame on a stream", static_cast<std::uint8_t>(FrameType::Ping), 0, 3, 0},
      {"control on a stream", static_cast<std::uint8_t>(FrameType::Control), 0, 3, 2},
      {"stream frame on the link", static_cast<std::uint8_t>(FrameType::Data), 0, 0, 1},
      {"open without stream", static_cast<std::uint8_t>(FrameType::Open), 0, 0, 24},
      {"compressed window", static_cast<std::uint8_t>(FrameType::Window), flag::kCompressed, 1, 4},
  };
  for (const auto& c : cases) {
    // Only the header is there: a bad claim must be judged without waiting for its payload.
    auto bytes = frame(c.type, c.flags, c.stream, "", c.length);
    auto r = FrameReader::next(bytes);
    EXPECT_EQ(r.status, FrameReader::Status::Bad) << c.name;
    EXPECT_FALSE(r.error.empty()) << c.name;
  }
  // A claim of exactly the maximum is allowed, so with only the header present the answer is to
  // wait and not to reject.
  auto largest = frame(static_cast<std::uint8_t>(FrameType::Data), flag::kSealed, 1, "", kMaxWirePayload);
  EXPECT_EQ(FrameReader::next(largest).status, FrameReader::Status::NeedMore);
}

TEST(OpenInfo, RoundTripsAndRejectsMalformedPayloads) {
  // The two values differ in every field, with opposite options and with the largest room and port
  // in v6, so a swapped or narrowed field shows up.
  OpenInfo v4{42, Transport::Tcp, true, false, 1, ip("203.0.113.7"), 40000, ip("198.51.100.1"), 443, 262144};
  OpenInfo v6{0xFFFFFFFF, Transport::Udp, false, true, 2, ip("2001:db8::1"), 1, ip("2001:db8::2"), 65535, 16384};
  for (const auto& info : {v4, v6}) {
    const std::string wire = encodeOpen(info);
    auto back = decodeOpen(bytesOf(wire));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, info);
  }
  // One payload carries a single address family, so the IPv4 source comes back as an IPv4-mapped
  // IPv6 address. Comparing the whole value with mixed would therefore fail.
  OpenInfo mixed = v4;
  mixed.destination = ip("2001:db8::2");
  auto back = decodeOpen(bytesOf(encodeOpen(mixed)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->source, ip("::ffff:203.0.113.7"));

  // Transport sits at byte 4, options at 5, proxy version at 6 and family at 11. Replacing one
  // byte keeps the length right, so those cases must be refused for the value. Family 6 is valid
  // in itself but needs longer addresses than this payload holds.
  const std::string good = encodeOpen(v4);
  struct Bad {
    const char* name;
    std::string wire;
  } bad[] = {
      {"empty", ""},
      {"short", good.substr(0, good.size() - 1)},
      {"long", good + "x"},
      {"transport 0", good.substr(0, 4) + '\0' + good.substr(5)},
      {"transport 3", good.substr(0, 4) + '\3' + good.substr(5)},
      {"unknown option", good.substr(0, 5) + '\x04' + good.substr(6)},
      {"proxy version 3", good.substr(0, 6) + '\3' + good.substr(7)},
      {"family 5", good.substr(0, 11) + '\5' + good.substr(12)},
      {"family 6 with IPv4 sizes", good.substr(0, 11) + '\6' + good.substr(12)},
  };
  for (const auto& b : bad) EXPECT_FALSE(decodeOpen(bytesOf(b.wire))) << b.name;
}

// Byte for byte as haproxy's proxy-protocol text lays them out.
TEST(ProxyHeader, MatchesThePublishedLayouts) {
  struct Case {
    const char* name;
    int version;
    ProxyEndpoints e;
    // Binary rows give explicit lengths because a plain literal would end at its first zero byte.
    // In the v2 TCP4 row the length 0x000C is 12, two 4-byte addresses plus two 2-byte ports, and
    // port 56324 appears as DC 04. Version 0 expects no header at all.
    std::string expected;
  } cases[] = {
      {"v1 TCP4 example", 1, {Transport::Tcp, ip("192.168.0.1"), 56324, ip("192.168.0.11"), 443},
       "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n"},
      {"v1 TCP4 longest", 1, {Transport::Tcp, ip("255.255.255.255"), 65535, ip("255.255.255.255"), 65535},
       "PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n"},
      {"v1 TCP6 longest", 1,
       {Transport::Tcp, ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 65535,
        ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 65535},
       "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n"},
      {"v1 TCP6 short form", 1, {Transport::Tcp, ip("2001:db8::1"), 1, ip("::1"), 80},
       "PROXY TCP6 2001:db8::1 ::1 1 80\r\n"},
      {"v1 mixed goes as TCP6", 1, {Transport::Tcp, ip("10.0.0.1"), 5, ip("2001:db8::2"), 6},
       "PROXY TCP6 ::ffff:10.0.0.1 2001:db8::2 5 6\r\n"},
      {"v1 has no UDP", 1, {Transport::Udp, ip("10.0.0.1"), 5, ip("10.0.0.2"), 6}, "PROXY UNKNOWN\r\n"},
      {"v2 TCP4", 2, {Transport::Tcp, ip("192.168.0.1"), 56324, ip("192.168.0.11"), 443},
       std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0C", 16) + std::string("\xC0\xA8\x00\x01\xC0\xA8\x00\x0B", 8) +
           std::string("\xDC\x04\x01\xBB", 4)},
      {"v2 UDP4", 2, {Transport::Udp, ip("1.2.3.4"), 1, ip("5.6.7.8"), 2},
       std::string("\r\n\r\n\0\r\nQUIT\n\x21\x12\x00\x0C", 16) + "\x01\x02\x03\x04\x05\x06\x07\x08" +
           std::string("\x00\x01\x00\x02", 4)},
      {"v2 TCP6", 2, {Transport::Tcp, ip("2001:db8::1"), 0x1234, ip("::1"), 0xABCD},
       std::string("\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x24", 16) +
           std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16) + std::string(15, '\0') + "\x01" +
           "\x12\x34\xAB\xCD"},
      {"v2 UDP6", 2, {Transport::Udp, ip("::2"), 7, ip("::3"), 8},
       std::string("\r\n\r\n\0\r\nQUIT\n\x21\x22\x00\x24", 16) + std::string(15, '\0') + "\x02" +
           std::string(15, '\0') + "\x03" + std::string("\x00\x07\x00\x08", 4)},
      {"none", 0, {Transport::Tcp, ip("1.2.3.4"), 1, ip("5.6.7.8"), 2}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyHeader(static_cast<std::uint8_t>(c.version), c.e), c.expected) << c.name;
}
