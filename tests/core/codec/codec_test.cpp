#include "core/codec/codec.h"

#include <gtest/gtest.h>

using namespace kx::codec;

TEST(Gbk, RoundTripsChineseAndAscii) {
  const std::string text = "Kavrix：心跳 端口映射 abc123";
  const std::string gbk = utf8ToGbk(text);
  EXPECT_EQ(gbk.substr(0, 6), "Kavrix");
  EXPECT_EQ(utf8ToGbk("心"), "\xD0\xC4");  // a known GBK code
  EXPECT_EQ(gbkToUtf8(gbk), text);
  EXPECT_EQ(utf8ToGbk("€"), "\x80");      // code page 936's euro sign
}

TEST(Gbk, UnconvertibleInputHasADefinedResult) {
  EXPECT_EQ(utf8ToGbk("a😀b"), "a?b");          // no GBK code for the emoji
  EXPECT_EQ(utf8ToGbk("a\xFF" "b"), "a?b");     // invalid UTF-8
  EXPECT_EQ(utf8ToGbk("a\xE5\xBF"), "a??");     // truncated sequence at the end: a ? a byte
  EXPECT_EQ(gbkToUtf8("a\xD0"), "a\xEF\xBF\xBD");  // lone lead byte
  EXPECT_EQ(gbkToUtf8("\xFF\xFF" "z"), "\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(utf8ToGbk(""), "");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(base64Encode(plain), coded);
    EXPECT_EQ(base64Decode(coded).value_or("<fail>"), plain);
  }
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy").value_or("<fail>"), "foobar");
  for (const char* bad : {"Zm9", "Zm9v=", "Zg==Zg==", "Zm9v!", "Z==="}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Hex, LowerCaseAndStrictDecode) {
  EXPECT_EQ(hexEncode(std::string("\x00\xAB\xff", 3)), "00abff");
  EXPECT_EQ(hexDecode("00ABff").value(), std::string("\x00\xAB\xff", 3));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Md5, Rfc1321Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto [in, hex] : cases) EXPECT_EQ(md5Hex(in), hex) << in;
  EXPECT_EQ(md5("abc").size(), 16u);
}

TEST(Url, EncodesUtf8BytesAndDecodesBack) {
  EXPECT_EQ(urlEncode("a b/c~_.-"), "a%20b%2Fc~_.-");
  EXPECT_EQ(urlEncode("网站"), "%E7%BD%91%E7%AB%99");
  EXPECT_EQ(urlDecode("%E7%BD%91%E7%AB%99+x"), "网站 x");
  EXPECT_EQ(urlDecode("100%"), "100%");
  EXPECT_EQ(urlDecode("%zz"), "%zz");
}

TEST(Gzip, RealMembersRoundTrip) {
  std::string big;
  for (int i = 0; i < 50000; ++i) big += "崩溃报告 line " + std::to_string(i) + "\n";
  const std::string z = gzipCompress(big);
  ASSERT_GE(z.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x1F);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x8B);
  EXPECT_LT(z.size(), big.size() / 4);
  EXPECT_EQ(gzipDecompress(z).value(), big);
  // Two members concatenated read as one stream, as gzip(1) does.
  EXPECT_EQ(gzipDecompress(gzipCompress("ab") + gzipCompress("cd")).value(), "abcd");
  EXPECT_EQ(gzipDecompress(gzipCompress("")).value(), "");
}

TEST(Gzip, CorruptTruncatedAndOversizedAreRefused) {
  const std::string z = gzipCompress(std::string(100000, 'x'));
  EXPECT_FALSE(gzipDecompress(z.substr(0, z.size() / 2)));
  std::string flipped = z;
  flipped[z.size() - 6] ^= 0x55;  // CRC field
  EXPECT_FALSE(gzipDecompress(flipped));
  EXPECT_FALSE(gzipDecompress("not gzip at all"));
  EXPECT_FALSE(gzipDecompress(""));
  EXPECT_FALSE(gzipDecompress(z, 1000));  // larger than the caller allows
}
