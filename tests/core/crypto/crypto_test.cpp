#include "core/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/codec/codec.h"

using namespace kx::crypto;
using kx::codec::hexDecode;
using kx::codec::hexEncode;

namespace {

std::string unhex(std::string_view h) { return hexDecode(h).value(); }

}  // namespace

// ---- random numbers and IVs ------------------------------------------------------------------

TEST(Random, RangesAreInclusiveAndOrderFree) {
  EXPECT_EQ(randomInt(5, 5), 5);
  EXPECT_EQ(randomInt(-3, -3), -3);
  std::set<std::int64_t> seen;
  for (int i = 0; i < 400; ++i) {
    const auto v = randomInt(3, 0);  // bounds given the other way round
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 3);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 4u);
  randomInt(INT64_MIN, INT64_MAX);  // the whole range must not loop forever
}

TEST(Random, IvIsTwelveDigitsFromTwoSixDigitDraws) {
  for (int i = 0; i < 200; ++i) {
    const std::string iv = makeIv();
    ASSERT_EQ(iv.size(), 12u);
    for (char c : iv) ASSERT_TRUE(c >= '0' && c <= '9') << iv;
    EXPECT_NE(iv[0], '0') << iv;  // each half is 100000-999999
    EXPECT_NE(iv[6], '0') << iv;
  }
}

// ---- AES-256-GCM sealer / opener -------------------------------------------------------------

// Test cases 13-16 of McGrew & Viega, "The Galois/Counter Mode of Operation" (also in NIST's
// gcmEncryptExtIV256 set).
TEST(Seal, GcmPaperVectors) {
  const std::string kFeff = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string p64 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  const std::string c64 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
  struct Case {
    const char* name;
    std::string key, iv, plain, aad, cipher, tag;
  } cases[] = {
      {"tc13", std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"tc14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"tc15", kFeff, "cafebabefacedbaddecaf888", p64, "", c64, "b094dac5d93471bdec1a502270e3cc6c"},
      {"tc16", kFeff, "cafebabefacedbaddecaf888", p64.substr(0, 120), "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       c64.substr(0, 120), "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = unhex(c.key), iv = unhex(c.iv), aad = unhex(c.aad);
    const std::string sealed = seal(unhex(c.plain), key, iv, aad);
    EXPECT_EQ(hexEncode(sealed), c.iv + c.cipher + c.tag);
    EXPECT_EQ(hexEncode(open(sealed, key, aad).value_or("<fail>")), c.plain);
  }
}

class Sealing : public ::testing::Test {
 protected:
  const std::string key = deriveKey(12345678);
};

TEST_F(Sealing, RoundTripsWithFreshIv) {
  const std::string text = "{\"type\":\"auth\",\"msg\":\"\xC4\xE3\xBA\xC3\"}";
  const std::string sealed = seal(text, key);
  ASSERT_EQ(sealed.size(), 12 + text.size() + 16);
  EXPECT_TRUE(sealed.substr(0, 12).find_first_not_of("0123456789") == std::string::npos);
  EXPECT_EQ(open(sealed, key).value_or("<fail>"), text);
  EXPECT_NE(seal(text, key).substr(0, 12), seal(text, key).substr(0, 12));  // a fresh IV each time
}

TEST_F(Sealing, IvOfAnyOtherLengthIsReplaced) {
  for (std::string_view iv : {"", "12345678901", "1234567890123"}) {
    const std::string sealed = seal("x", key, iv);
    ASSERT_EQ(sealed.size(), 29u) << iv;
    EXPECT_EQ(sealed.substr(0, 12).find_first_not_of("0123456789"), std::string::npos) << iv;
  }
  EXPECT_EQ(seal("x", key, "abcdefghijkl").substr(0, 12), "abcdefghijkl");
}

TEST_F(Sealing, OpenerBoundaries) {
  const std::string empty = seal("", key);
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_EQ(open(empty, key), std::optional<std::string>(""));
  EXPECT_FALSE(open(empty.substr(0, 27), key));
  EXPECT_FALSE(open("", key));
  EXPECT_FALSE(open(std::string(28, '\0'), key));  // well-formed length, wrong tag
}

TEST_F(Sealing, AnyTamperingOrWrongKeyIsRejected) {
  const std::string sealed = seal("hello, world", key);
  for (std::size_t pos : {std::size_t{0}, std::size_t{12}, sealed.size() - 16, sealed.size() - 1}) {
    std::string bad = sealed;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(open(bad, key)) << "flipped byte " << pos;
  }
  EXPECT_FALSE(open(sealed, deriveKey(12345679)));
  EXPECT_FALSE(open(sealed, key, "aad"));
  EXPECT_FALSE(open(sealed, key.substr(0, 31)));
  EXPECT_EQ(seal("x", key.substr(0, 31)), "");
  EXPECT_EQ(seal("x", key + "!"), "");
}

// ---- link key ---------------------------------------------------------------------------------

TEST(DeriveKey, Md5HexOfLittleEndianInt32) {
  // python3: hashlib.md5(struct.pack('<i', n)).hexdigest()
  const std::pair<std::int32_t, const char*> cases[] = {
      {12345678, "c24f687a03b82fc2b8d6f7f0717505ef"},  {10000000, "e870a96e6b6e34b5c3b75fb3a33a5939"},
      {99999999, "fb6fe344068c753a5459bd574593d0f4"},  {0, "f1d3ff8443297732862df21dc4e57262"},
      {-1, "a54f0041a9e15b050f25c463f1db7449"},        {INT32_MIN, "152afd7bf4dbe26f85032eee0269201a"},
  };
  for (auto [n, hex] : cases) EXPECT_EQ(deriveKey(n), hex) << n;
}

// ---- RSA --------------------------------------------------------------------------------------

class Rsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new RsaKeyPair(generateRsaKeyPair(2048));
    other_ = new RsaKeyPair(generateRsaKeyPair(2048));
  }
  static void TearDownTestSuite() {
    delete pair_;
    delete other_;
  }

  // The same key as OpenSSL writes it in another layout, e.g. "type-specific" = PKCS#1.
  static std::string reencode(const std::string& pem, bool privateKey, const char* structure) {
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = privateKey ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr)
                               : PEM_read_bio_PUBKEY(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    std::string out;
    if (!key) return out;
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(
        key, privateKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, "PEM", structure, nullptr);
    unsigned char* data = nullptr;
    size_t len = 0;
    if (ctx && OSSL_ENCODER_to_data(ctx, &data, &len) == 1) out.assign(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
  }

  static RsaKeyPair* pair_;
  static RsaKeyPair* other_;
};
RsaKeyPair* Rsa::pair_ = nullptr;
RsaKeyPair* Rsa::other_ = nullptr;

TEST_F(Rsa, GeneratedPublicPemHasTheWireForm) {
  const std::string& pub = pair_->publicPem;
  EXPECT_EQ(pub.size(), 460u);
  EXPECT_EQ(pub.rfind("-----BEGIN PUBLIC KEY-----\r\n", 0), 0u);
  EXPECT_TRUE(pub.ends_with("\r\n-----END PUBLIC KEY-----\r\n"));
  for (std::size_t i = 0; i < pub.size(); ++i) {
    if (pub[i] == '\n') {
      ASSERT_EQ(pub[i - 1], '\r') << "bare LF at " << i;
    }
  }
  EXPECT_EQ(pair_->privatePem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
}

TEST_F(Rsa, EveryPublicKeyFormEncryptsForThePrivateKey) {
  const std::string& spki = pair_->publicPem;
  const std::string body = spki.substr(28, spki.size() - 28 - 26);  // between the marker lines
  std::string oneLine;
  for (char c : body)
    if (c != '\r' && c != '\n') oneLine += c;
  std::string lfOnly;
  for (char c : spki)
    if (c != '\r') lfOnly += c;
  const std::string pkcs1 = reencode(spki, false, "type-specific");
  ASSERT_EQ(pkcs1.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);

  const std::pair<const char*, std::string> forms[] = {
      {"SPKI with CRLF", spki},
      {"SPKI without trailing CRLF", spki.substr(0, spki.size() - 2)},
      {"SPKI with LF", lfOnly},
      {"PKCS#1", pkcs1},
      {"bare Base64 lines", body},
      {"bare Base64 one line", oneLine},
  };
  const std::string data8 = "12345678";
  std::string data300;
  for (int i = 0; i < 300; ++i) data300 += static_cast<char>(i * 7);
  for (const auto& [name, pem] : forms) {
    SCOPED_TRACE(name);
    const std::string c8 = rsaPublicEncrypt(pem, data8);
    ASSERT_EQ(c8.size(), 256u);
    EXPECT_EQ(rsaPrivateDecrypt(pair_->privatePem, c8).value_or("<fail>"), data8);
    const std::string c300 = rsaPublicEncrypt(pem, data300);
    ASSERT_EQ(c300.size(), 3 * 256u);  // 117 + 117 + 66
    EXPECT_EQ(rsaPrivateDecrypt(pair_->privatePem, c300).value_or("<fail>"), data300);
  }
  EXPECT_NE(rsaPublicEncrypt(spki, data8), rsaPublicEncrypt(spki, data8));  // random padding
}

TEST_F(Rsa, Pkcs1PrivateKeyIsAccepted) {
  const std::string pkcs1 = reencode(pair_->privatePem, true, "type-specific");
  ASSERT_EQ(pkcs1.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(rsaPrivateDecrypt(pkcs1, rsaPublicEncrypt(pair_->publicPem, "abc")).value_or("<fail>"), "abc");
}

TEST_F(Rsa, FailuresGiveNothing) {
  const std::string c = rsaPublicEncrypt(pair_->publicPem, "12345678");
  EXPECT_FALSE(rsaPrivateDecrypt(other_->privatePem, c));
  EXPECT_FALSE(rsaPrivateDecrypt(pair_->privatePem, c.substr(1)));  // not whole pieces
  EXPECT_FALSE(rsaPrivateDecrypt(pair_->privatePem, ""));
  EXPECT_FALSE(rsaPrivateDecrypt("not a key", c));
  EXPECT_FALSE(rsaPrivateDecrypt(pair_->publicPem, c));
  for (std::string_view bad : {"", "garbage!", "-----BEGIN PUBLIC KEY-----\r\nAAAA\r\n-----END PUBLIC KEY-----\r\n",
                               "-----BEGIN PUBLIC KEY-----\r\nMIIB"})
    EXPECT_EQ(rsaPublicEncrypt(bad, "12345678"), "") << bad;
  EXPECT_EQ(rsaPublicEncrypt(pair_->privatePem, "12345678"), "");
  EXPECT_EQ(generateRsaKeyPair(512).publicPem, "");
}

// The strong link key travels in one OAEP block; a PKCS#1 v1.5 block (the classic ckey) must
// not pass for one, and the other way round.
TEST_F(Rsa, OaepRoundTripsOneBlockAndRejectsEverythingElse) {
  const std::string key32 = randomBytes(32);
  ASSERT_EQ(key32.size(), 32u);
  const std::string wrapped = rsaOaepEncrypt(pair_->publicPem, key32);
  ASSERT_EQ(wrapped.size(), 256u);
  EXPECT_EQ(rsaOaepDecrypt(pair_->privatePem, wrapped).value_or("<fail>"), key32);
  EXPECT_EQ(rsaOaepDecrypt(reencode(pair_->privatePem, true, "type-specific"), wrapped).value_or("<fail>"), key32);
  EXPECT_NE(rsaOaepEncrypt(pair_->publicPem, key32), wrapped);  // random padding

  std::string flipped = wrapped;
  flipped[100] ^= 1;
  const std::pair<const char*, std::optional<std::string>> failures[] = {
      {"other private key", rsaOaepDecrypt(other_->privatePem, wrapped)},
      {"one bit flipped", rsaOaepDecrypt(pair_->privatePem, flipped)},
      {"one byte short", rsaOaepDecrypt(pair_->privatePem, wrapped.substr(1))},
      {"two blocks", rsaOaepDecrypt(pair_->privatePem, wrapped + wrapped)},
      {"PKCS#1 v1.5 block", rsaOaepDecrypt(pair_->privatePem, rsaPublicEncrypt(pair_->publicPem, key32))},
      {"OAEP block read as PKCS#1 v1.5", rsaPrivateDecrypt(pair_->privatePem, wrapped)},
  };
  for (const auto& [what, result] : failures) EXPECT_FALSE(result) << what;
  // SHA-256 OAEP on 2048 bits holds at most 190 bytes.
  EXPECT_EQ(rsaOaepEncrypt(pair_->publicPem, std::string(191, 'x')), "");
  EXPECT_EQ(rsaOaepEncrypt(pair_->publicPem, ""), "");
  EXPECT_EQ(rsaOaepEncrypt("not a key", key32), "");
}

// ---- counted IVs -----------------------------------------------------------------------------

TEST(NonceSequence, CountsInTwelveDigitsWithinItsRangeAndNeverStartsOver) {
  struct Case {
    std::uint64_t first, end;
    std::vector<std::string> expected;  // every IV, then the range is spent
  };
  const Case cases[] = {
      {0, 3, {"000000000000", "000000000001", "000000000002"}},
      {550000000000, 550000000002, {"550000000000", "550000000001"}},
      {999999999998, 1000000000000, {"999999999998", "999999999999"}},
      {999999999999, 5000000000000, {"999999999999"}},  // an end past 12 digits is cut to fit
      {7, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    NonceSequence ivs(c.first, c.end);
    for (const std::string& iv : c.expected) EXPECT_EQ(ivs.next().value_or("<spent>"), iv);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(ivs.next()) << "a spent range must not wrap";
    ivs.restart();
    if (!c.expected.empty()) EXPECT_EQ(ivs.next().value_or("<spent>"), c.expected.front());
  }
}

TEST(NonceSequence, SealRefusesOnceSpent) {
  const std::string key = deriveKey(7);
  NonceSequence ivs(123456789012, 123456789014);
  const std::string a = seal("one", key, ivs), b = seal("two", key, ivs);
  EXPECT_EQ(a.substr(0, 12), "123456789012");
  EXPECT_EQ(b.substr(0, 12), "123456789013");
  EXPECT_EQ(open(b, key).value_or("<fail>"), "two");
  EXPECT_EQ(seal("three", key, ivs), "") << "no third IV: nothing may be sealed";
  NonceSequence more(0, 10);
  EXPECT_EQ(seal("x", "short key", more), "");
  EXPECT_EQ(more.next().value_or(""), "000000000000") << "a refused seal takes no IV";
}

// Channels of one visit seal from several threads at once.
TEST(NonceSequence, ThreadsNeverDrawTheSameIv) {
  NonceSequence ivs(100, 100 + 4 * 5000);
  std::vector<std::vector<std::string>> drawn(4);
  {
    std::vector<std::jthread> threads;
    for (auto& out : drawn)
      threads.emplace_back([&ivs, &out] {
        for (int i = 0; i < 5000; ++i) out.push_back(ivs.next().value());
      });
  }
  std::unordered_set<std::string> all;
  for (const auto& out : drawn) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 4u * 5000u);
  EXPECT_FALSE(ivs.next());
}

// ---- RC4 and the text scrambler ---------------------------------------------------------------

TEST(Rc4, Rfc6229Vectors) {
  struct Case {
    const char* key;
    std::size_t offset;
    const char* stream;
  } cases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
  };
  for (const auto& c : cases) {
    const std::string stream = rc4(unhex(c.key), std::string(c.offset + 16, '\0'));
    EXPECT_EQ(hexEncode(stream.substr(c.offset)), c.stream) << c.key << " @" << c.offset;
  }
  EXPECT_EQ(rc4("", "abc"), "abc");
  EXPECT_EQ(rc4("k", rc4("k", "round trip")), "round trip");
}

TEST(Scramble, KnownAnswersAndKeyChoice) {
  // python3: rc4(key, text.encode('gbk')[::-1]).hex()
  EXPECT_EQ(scramble("Kavrix：心跳", "HeartbeatKey-21chars!", true, "unused"), "2e82cc059130b6c9b8b7738a");
  EXPECT_EQ(scramble("1.0.7", "12345678", true, "unused"), "8cdd09fa38");
  // The default key stands in when the flag is off or the key is empty.
  EXPECT_EQ(scramble("1.0.7", "other", false, "12345678"), "8cdd09fa38");
  EXPECT_EQ(scramble("1.0.7", "", true, "12345678"), "8cdd09fa38");
  EXPECT_EQ(scramble("", "12345678", true, "d"), "");
  EXPECT_EQ(scramble("", "", false, "d"), "");
}

TEST(Scramble, UnscrambleInverts) {
  for (std::string_view text : {"Windows 10 专业版", "Kavrix 端口映射 1.0.7", "a", ""}) {
    EXPECT_EQ(unscramble(scramble(text, "87654321", true, "dflt"), "87654321", true, "dflt").value_or("<fail>"),
              text);
    EXPECT_EQ(unscramble(scramble(text, "", false, "dflt"), "x", false, "dflt").value_or("<fail>"), text);
  }
  EXPECT_FALSE(unscramble("abc", "k", true, "d"));
  EXPECT_FALSE(unscramble("zz", "k", true, "d"));
}

// ---- TEA and the double envelope --------------------------------------------------------------

TEST(Tea, BlockVectors) {
  struct Case {
    std::uint32_t k[4];
    std::uint32_t in[2];
    unsigned rounds;
    std::uint32_t delta;
    std::uint32_t out[2];
  } cases[] = {
      {{0, 0, 0, 0}, {0, 0}, 32, 0x9E3779B9u, {0x41ea3a0a, 0x94baa940}},  // Wheeler & Needham
      // Independent Python model; key "0123456789abcdef" as big-endian words.
      {{0x30313233, 0x34353637, 0x38396162, 0x63646566}, {0x01234567, 0x89abcdef}, 16, 0x9E3779B9u,
       {0x96a286da, 0x82ef0195}},
      {{0x30313233, 0x34353637, 0x38396162, 0x63646566}, {0x01234567, 0x89abcdef}, 32, 0x72A91438u,
       {0x370df9d3, 0x7fb91ceb}},
  };
  for (const auto& c : cases) {
    std::uint32_t v[2] = {c.in[0], c.in[1]};
    teaEncryptBlock(v, c.k, c.rounds, c.delta);
    EXPECT_EQ(v[0], c.out[0]);
    EXPECT_EQ(v[1], c.out[1]);
    teaDecryptBlock(v, c.k, c.rounds, c.delta);
    EXPECT_EQ(v[0], c.in[0]);
    EXPECT_EQ(v[1], c.in[1]);
  }
}

class Envelope : public ::testing::Test {
 protected:
  const std::string key = "KavrixAccountKey24chars!";

  // Feedback mode over an already prepared buffer, written out independently of tea.cpp, so
  // malformed headers and tails can be built.
  std::string feedback(std::string_view buf, unsigned rounds, std::uint32_t delta) const {
    std::uint32_t k[4];
    for (int i = 0; i < 4; ++i)
      k[i] = std::uint32_t(static_cast<unsigned char>(key[4 * i])) << 24 |
             std::uint32_t(static_cast<unsigned char>(key[4 * i + 1])) << 16 |
             std::uint32_t(static_cast<unsigned char>(key[4 * i + 2])) << 8 |
             std::uint32_t(static_cast<unsigned char>(key[4 * i + 3]));
    std::string out, prevC(8, '\0'), prevX(8, '\0');
    for (std::size_t off = 0; off < buf.size(); off += 8) {
      std::string x(8, '\0');
      for (int i = 0; i < 8; ++i) x[i] = static_cast<char>(buf[off + i] ^ prevC[i]);
      std::uint32_t v[2];
      for (int w = 0; w < 2; ++w)
        v[w] = std::uint32_t(static_cast<unsigned char>(x[4 * w])) << 24 |
               std::uint32_t(static_cast<unsigned char>(x[4 * w + 1])) << 16 |
               std::uint32_t(static_cast<unsigned char>(x[4 * w + 2])) << 8 |
               std::uint32_t(static_cast<unsigned char>(x[4 * w + 3]));
      teaEncryptBlock(v, k, rounds, delta);
      std::string c(8, '\0');
      for (int i = 0; i < 8; ++i) c[i] = static_cast<char>((v[i / 4] >> (24 - 8 * (i % 4))) ^ prevX[i]);
      out += c;
      prevX = x;
      prevC = c;
    }
    return out;
  }
  std::string outer(std::string_view buf) const { return feedback(buf, kEnvelopeOuterRounds, kEnvelopeOuterDelta); }
  std::string inner(std::string_view buf) const { return feedback(buf, kEnvelopeInnerRounds, kEnvelopeInnerDelta); }
  std::string wrapOuter(std::string_view innerLayer) const {
    return teaLayerEncrypt(innerLayer, key, kEnvelopeOuterRounds, kEnvelopeOuterDelta);
  }
};

TEST_F(Envelope, KnownAnswerFromIndependentModel) {
  // Python model of the mode with header bytes a1.. (inner) and 31.. (outer).
  const std::string cipher = unhex(
      "ccb5ce67db5468c904ecbe1a97977d020bdb8b4dd120dc67ead344b3f94d22ac"
      "1dcc10f891efe34224530e40a18b0decf1b02c0f30d78a5dbc8f576166864c59");
  const std::string plain = "{\"username\":\"\xD5\xC5\xC8\xFD\",\"password\":\"p@ss\"}";
  EXPECT_EQ(envelopeDecrypt(cipher, key).value_or("<fail>"), plain);
  EXPECT_EQ(envelopeDecrypt(cipher, key.substr(0, 16)).value_or("<fail>"), plain);  // only 16 bytes count
  EXPECT_FALSE(envelopeDecrypt(cipher, "KavrixAccountKeX24chars!"));                 // wrong key
}

TEST_F(Envelope, LayerSizes) {
  const std::string one = envelopeEncrypt("a", key);
  EXPECT_EQ(one.size(), 32u);
  const auto innerLayer = teaLayerDecrypt(one, key, kEnvelopeOuterRounds, kEnvelopeOuterDelta);
  ASSERT_TRUE(innerLayer);
  EXPECT_EQ(innerLayer->size(), 16u);  // fill 5
  EXPECT_EQ(envelopeEncrypt("", key).size(), 32u);
  EXPECT_EQ(envelopeEncrypt(std::string(6, 'x'), key).size(), 32u);  // inner 16 (fill 0)
  EXPECT_EQ(envelopeEncrypt(std::string(7, 'x'), key).size(), 40u);  // inner 24 (fill 7)
}

TEST_F(Envelope, RoundTripsEveryLength) {
  for (std::size_t n = 0; n <= 200; ++n) {
    std::string plain;
    for (std::size_t i = 0; i < n; ++i) plain += static_cast<char>(i * 37 + n);
    const std::string cipher = envelopeEncrypt(plain, key);
    ASSERT_EQ(cipher.size() % 8, 0u) << n;
    ASSERT_EQ(envelopeDecrypt(cipher, key).value_or("<fail>"), plain) << n;
  }
}

TEST_F(Envelope, EachFailureRuleGivesNothing) {
  const std::string good = envelopeEncrypt("secret", key);
  std::string headerFill7 = std::string("\x07", 1) + std::string(15, '\0');   // 1+7+2+7 > 16
  std::string headerFill6 = std::string("\x06", 1) + std::string(15, '\0');   // 1+6+2+7 == 16: empty text
  std::string cleanTail = std::string("\x05", 1) + std::string(8, 'r') + std::string(7, '\0');  // text "r"
  std::string dirtyTail = cleanTail;
  dirtyTail.back() = 1;
  // The hand-built layers are sound: only the broken rule makes them fail.
  ASSERT_EQ(teaLayerDecrypt(outer(cleanTail), key, kEnvelopeOuterRounds, kEnvelopeOuterDelta).value_or("<fail>"), "r");
  ASSERT_EQ(envelopeDecrypt(wrapOuter(inner(cleanTail)), key).value_or("<fail>"), "r");

  const std::pair<const char*, std::string> bad[] = {
      {"empty", ""},
      {"one block", good.substr(0, 8)},
      {"length not a multiple of 8", good + "x"},
      {"length not a multiple of 8, short", good.substr(0, 31)},
      {"outer fill does not fit", outer(headerFill7)},
      {"outer tail not zero", outer(dirtyTail)},
      {"inner fill does not fit", wrapOuter(inner(headerFill7))},
      {"inner tail not zero", wrapOuter(inner(dirtyTail))},
      {"inner layer too short", wrapOuter(inner(std::string(8, '\0')))},
      {"inner length not a multiple of 8", wrapOuter(std::string(17, 'q'))},
  };
  for (const auto& [name, cipher] : bad) EXPECT_FALSE(envelopeDecrypt(cipher, key)) << name;
  EXPECT_FALSE(teaLayerDecrypt(outer(headerFill7), key, kEnvelopeOuterRounds, kEnvelopeOuterDelta));
  EXPECT_FALSE(teaLayerDecrypt(outer(dirtyTail), key, kEnvelopeOuterRounds, kEnvelopeOuterDelta));
  EXPECT_EQ(envelopeDecrypt(wrapOuter(inner(headerFill6)), key), std::optional<std::string>(""));
}

TEST_F(Envelope, ShortKeyGivesNothing) {
  const std::string key15 = key.substr(0, 15);
  EXPECT_EQ(envelopeEncrypt("x", key15), "");
  EXPECT_EQ(envelopeEncrypt("x", ""), "");
  EXPECT_FALSE(envelopeDecrypt(envelopeEncrypt("x", key), key15));
  EXPECT_EQ(teaLayerEncrypt("x", key15, 16, kEnvelopeInnerDelta), "");
}

TEST(Hmac, Sha256MatchesRfc4231) {
  struct Case {
    std::string key, data, hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const Case& c : cases) EXPECT_EQ(kx::codec::hexEncode(hmacSha256(c.key, c.data)), c.hex) << c.key;
}
