/*
 * Checks the pack format from both ends: encoded packs are compared byte for byte, and encoded
 * streams are fed back through a decoder in pieces of many sizes. A pack is a 4-byte little-endian
 * header, with the body length in the low 22 bits and a flag in the high 10, followed by the body.
 * Feed holds one decoder and collects the bodies it reports, so decoder state, including an error,
 * carries over from one call to the next.
 */
#include "core/net/pack.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kx::net;

namespace {

// Steps by 7 modulo 256, so body(3, 'a') is "aho" and 300 bytes run through every byte value, zero
// included.
std::string body(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

struct Feed {
  PackDecoder dec;
  std::vector<std::string> got;
  explicit Feed(PackOptions o = {}) : dec(o) {}
  PackDecoder::Error operator()(std::string_view data) {
    // Copies the view into a string, because the bodies are compared after the call has returned.
    return dec.feed(data, [&](std::string_view b) { got.emplace_back(b); });
  }
};

}  // namespace

TEST(PackEncode, HeaderLayout) {
  // 0x155 << 22 is 0x55400000; with length 5 that makes 0x55400005, stored low byte first. The
  // explicit size keeps the zero byte in the expected string.
  EXPECT_EQ(encodePack("hello", {kMaxPackBody, 0x155}), std::string("\x05\x00\x40\x55hello", 9));
  // The literal is split because \x00ab would be read as one hex escape.
  EXPECT_EQ(encodePack("ab"), std::string("\x02\x00\x00\x00" "ab", 6));
  const std::string big = encodePack(std::string(kMaxPackBody, 'x'));
  EXPECT_EQ(big.substr(0, 4), std::string("\xFF\xFF\x3F\x00", 4));
}

TEST(PackEncode, RefusesEmptyAndOversizeBodies) {
  std::string out = "keep";
  EXPECT_FALSE(appendPack(out, ""));
  EXPECT_FALSE(appendPack(out, std::string(101, 'x'), {100, 0}));
  EXPECT_FALSE(appendPack(out, std::string(kMaxPackBody + 1, 'x')));
  EXPECT_EQ(out, "keep");
  EXPECT_TRUE(appendPack(out, std::string(100, 'x'), {100, 0}));
  EXPECT_EQ(out.size(), 4 + 4 + 100u);
}

TEST(PackDecode, EverySplitOfAStreamYieldsTheSameBodies) {
  const PackOptions opt{kMaxPackBody, 0x2A};
  const std::vector<std::string> bodies = {body(1, 'a'), body(5, 'b'), body(300, 'c'), body(2, 'd')};
  std::string stream;
  for (const auto& b : bodies) ASSERT_TRUE(appendPack(stream, b, opt));
  for (std::size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    // The middle piece is empty, one byte or five bytes long; the clamp keeps substr inside the
    // 324-byte stream.
    for (std::size_t cut2 : {cut1, std::min(cut1 + 1, stream.size()), std::min(cut1 + 5, stream.size())}) {
      Feed f(opt);
      ASSERT_EQ(f(std::string_view(stream).substr(0, cut1)), PackDecoder::Error::None);
      ASSERT_EQ(f(std::string_view(stream).substr(cut1, cut2 - cut1)), PackDecoder::Error::None);
      ASSERT_EQ(f(std::string_view(stream).substr(cut2)), PackDecoder::Error::None);
      ASSERT_EQ(f.got, bodies) << "cuts at " << cut1 << ", " << cut2;
      EXPECT_EQ(f.dec.pending(), 0u);
    }
  }
}

TEST(PackDecode, ByteByByteAndManyPacksInOneRead) {
  std::string stream;
  std::vector<std::string> bodies;
  for (int i = 1; i <= 1000; ++i) {
    // Lengths run from 1 to 37, since appendPack refuses an empty body.
    bodies.push_back(body(i % 37 + 1, static_cast<char>(i)));
    appendPack(stream, bodies.back());
  }
  Feed whole;
  EXPECT_EQ(whole(stream), PackDecoder::Error::None);
  EXPECT_EQ(whole.got, bodies);

  Feed bytes;
  for (char c : stream) ASSERT_EQ(bytes(std::string_view(&c, 1)), PackDecoder::Error::None);
  EXPECT_EQ(bytes.got, bodies);
}

TEST(PackDecode, MaximumBodyIsAccepted) {
  const std::string big = body(kMaxPackBody, 'z');
  Feed f;
  EXPECT_EQ(f(encodePack(big)), PackDecoder::Error::None);
  ASSERT_EQ(f.got.size(), 1u);
  EXPECT_EQ(f.got[0], big);
}

TEST(PackDecode, HeaderErrors) {
  // Built by hand because appendPack refuses some of these lengths; (5, 0x154) gives 0x55000005.
  auto header = [](std::uint32_t len, std::uint32_t flag) {
    const std::uint32_t h = len | flag << 22;
    return std::string{char(h), char(h >> 8), char(h >> 16), char(h >> 24)};
  };
  struct Case {
    const char* name;
    PackOptions own;
    std::string header;
    PackDecoder::Error want;
  };
  const Case cases[] = {
      {"zero length", {}, header(0, 0), PackDecoder::Error::ZeroLength},
      {"zero length, flag set", {kMaxPackBody, 7}, header(0, 7), PackDecoder::Error::ZeroLength},
      {"one above own maximum", {100, 0}, header(101, 0), PackDecoder::Error::TooLong},
      {"wrong flag", {kMaxPackBody, 0x155}, header(5, 0x154), PackDecoder::Error::BadFlag},
      {"flag missing", {kMaxPackBody, 0x155}, header(5, 0), PackDecoder::Error::BadFlag},
      {"flag ignored when own flag is 0", {}, header(5, 0x3FF), PackDecoder::Error::None},
      {"own maximum exactly", {100, 0}, header(100, 0), PackDecoder::Error::None},
      {"matching flag", {kMaxPackBody, 0x155}, header(5, 0x155), PackDecoder::Error::None},
  };
  for (const auto& c : cases) {
    Feed f(c.own);
    EXPECT_EQ(f(encodePack("first", c.own)), PackDecoder::Error::None) << c.name;
    EXPECT_EQ(f(c.header), c.want) << c.name;
    // Where None is expected the count also stays at one, as a header without its body completes
    // no pack.
    EXPECT_EQ(f.got.size(), 1u) << c.name;
    if (c.want != PackDecoder::Error::None) {  // a failed decoder stays failed
      EXPECT_EQ(f(encodePack("after", c.own)), c.want) << c.name;
      EXPECT_EQ(f.got.size(), 1u) << c.name;
    }
  }
}
