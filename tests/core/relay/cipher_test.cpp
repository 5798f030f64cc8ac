/*
 * Drives the handshake, frame cipher and compressor directly in memory, with no socket between
 * them. For the handshake, a helper plays connector against acceptor, hands each message across by
 * way of an optional tampering hook and returns what both sides ended with. The cipher tests pair
 * a sealer with an opener under one key. Each of these advances a frame counter of its own, so
 * frames must be opened in the order they were sealed. Sealing and opening mostly work in place,
 * which is why the tests copy bytes they need again later.
 */
#include "core/relay/frame.h"
#include "core/relay/handshake.h"
#include "core/relay/link_cipher.h"

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <set>
#include <string>
#include <vector>

using namespace kx::relay;

namespace {

Key keyOf(unsigned char fill) {
  Key k;
  k.fill(fill);
  return k;
}

// The closure holds its own copies of the device and key, so it stays valid after the arguments
// are gone. An empty optional tells the acceptor that the device is unknown.
AcceptorHandshake::KeyLookup serves(std::string device, Key key) {
  return [device, key](std::string_view d) -> std::optional<Key> {
    if (d == device) return key;
    return std::nullopt;
  };
}

// The span only borrows the string, which must therefore outlive every use of the result.
std::span<const unsigned char> span(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The flags start false, so a run that stops early reads as a refusal by each side that had not
// finished.
struct Outcome {
  bool connectorOk = false, acceptorOk = false;
  LinkKeys connector, acceptor;
};

// Runs the three messages, letting `tamper` change each one in flight (0 Hello, 1 Welcome, 2 Auth).
Outcome run(const std::string& device, const Key& deviceKey, AcceptorHandshake::KeyLookup lookup,
            const std::function<void(int, std::string&)>& tamper = {}) {
  ConnectorHandshake c(device, deviceKey);
  AcceptorHandshake a(std::move(lookup));
  Outcome o;
  std::string error;
  std::string hello = c.hello();
  // An empty hello means the connector would not start, so both flags stay false.
  if (hello.empty()) return o;
  if (tamper) tamper(0, hello);
  auto welcome = a.hello(span(hello), error);
  if (!welcome) return o;
  if (tamper) tamper(1, *welcome);
  auto auth = c.welcome(span(*welcome), error);
  // This is recorded before Auth is tampered with, so a change to message 2 can leave connectorOk
  // true while acceptorOk is false.
  o.connectorOk = auth.has_value();
  if (!auth) return o;
  o.connector = c.keys();
  if (tamper) tamper(2, *auth);
  o.acceptorOk = a.auth(span(*auth), error);
  // The keys are copied even when auth failed, so look at acceptorOk before using them.
  o.acceptor = a.keys();
  return o;
}

}  // namespace

TEST(Handshake, RightKeyLinksWithMatchingKeysFreshPerLink) {
  const Key key = keyOf(7);
  auto first = run("SN-0001", key, serves("SN-0001", key));
  ASSERT_TRUE(first.connectorOk);
  ASSERT_TRUE(first.acceptorOk);
  EXPECT_EQ(first.acceptor.device, "SN-0001");
  // The two sides hold the same pair of keys crossed over: what one sends with, the other receives
  // with.
  EXPECT_EQ(first.connector.send, first.acceptor.receive);
  EXPECT_EQ(first.connector.receive, first.acceptor.send);
  EXPECT_NE(first.connector.send, first.connector.receive);
  EXPECT_NE(first.connector.send, key);

  // Device and key are the same as in the first run, so any difference in the link keys comes from
  // what each handshake adds by itself.
  auto second = run("SN-0001", key, serves("SN-0001", key));
  ASSERT_TRUE(second.acceptorOk);
  EXPECT_NE(first.connector.send, second.connector.send);
  EXPECT_NE(first.connector.receive, second.connector.receive);
}

TEST(Handshake, RefusesWrongKeysUnknownDevicesAndBadNames) {
  const Key key = keyOf(7);
  // In the last three cases the lookup does know the name and key, so the refusal has to come from
  // the name itself. The name that is too long has 65 characters.
  struct Case {
    const char* name;
    std::string device;
    Key connectorKey;
    AcceptorHandshake::KeyLookup lookup;
  } cases[] = {
      {"wrong key", "SN-0001", keyOf(8), serves("SN-0001", key)},
      {"unknown device", "SN-0002", key, serves("SN-0001", key)},
      {"no lookup", "SN-0001", key, {}},
      {"empty device", "", key, serves("", key)},
      {"device with a space", "SN 1", key, serves("SN 1", key)},
      {"device too long", std::string(65, 'a'), key, serves(std::string(65, 'a'), key)},
  };
  for (auto& c : cases) {
    auto o = run(c.device, c.connectorKey, c.lookup);
    EXPECT_FALSE(o.connectorOk) << c.name;
    EXPECT_FALSE(o.acceptorOk) << c.name;
  }
}

TEST(Handshake, AnyChangedByteInTheTranscriptIsRefused) {
  const Key key = keyOf(7);
  // Hello: version, name length, name "SN-0001" (7), public key (32), nonce (32).
  // Welcome: version, public key, nonce, proof. Auth: proof.
  struct Case {
    int message;
    // With the layout above, Hello holds the name in bytes 2 to 8, the public key in 9 to 40 and
    // the nonce in 41 to 72. Welcome holds its key in 1 to 32, its nonce in 33 to 64 and its proof
    // in 65 to 96. The offsets pick edges of these fields.
    std::size_t at;
  } cases[] = {{0, 0}, {0, 1}, {0, 2}, {0, 9}, {0, 9 + 31}, {0, 41}, {0, 72},
               {1, 0}, {1, 1}, {1, 33}, {1, 64}, {1, 65}, {1, 96}, {2, 0}, {2, 31}};
  for (const auto& c : cases) {
    auto o = run("SN-0001", key, serves("SN-0001", key), [&](int message, std::string& bytes) {
      if (message == c.message) bytes[c.at] ^= 0x01;
    });
    // One refusal is enough: the connector has already finished when a changed Auth reaches the
    // acceptor.
    EXPECT_FALSE(o.connectorOk && o.acceptorOk) << "message " << c.message << " byte " << c.at;
  }
  // A message cut short or grown is refused as well.
  for (int message : {0, 1, 2}) {
    for (int grow : {-1, 1}) {
      auto o = run("SN-0001", key, serves("SN-0001", key), [&](int m, std::string& bytes) {
        if (m != message) return;
        if (grow > 0) bytes.push_back('x');
        else bytes.pop_back();
      });
      EXPECT_FALSE(o.connectorOk && o.acceptorOk) << "message " << message << " resized " << grow;
    }
  }
}

TEST(FrameCipher, NoncesNeverRepeatAndTheKeyStopsAtItsLimit) {
  std::set<std::array<unsigned char, 12>> seen;
  // The values sit on both sides of byte and word carries. A counter cut to 32 bits, for example,
  // would turn 0x100000000 into 0 and repeat the first nonce.
  for (std::uint64_t c : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{255}, std::uint64_t{256},
                          std::uint64_t{0xFFFFFFFF}, std::uint64_t{0x100000000}, kMaxFramesPerKey - 1})
    EXPECT_TRUE(seen.insert(nonceFor(c)).second) << c;
  // The counter fills the last eight bytes with the highest byte first, after four zero bytes.
  EXPECT_EQ(nonceFor(0x0102030405060708ull), (std::array<unsigned char, 12>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));

  const Key key = keyOf(3);
  // The third argument lowers the frame limit to 3, so that the test can reach it.
  FrameCipher sealer(key, FrameCipher::Direction::Seal, 3);
  FrameCipher opener(key, FrameCipher::Direction::Open, 3);
  const unsigned char header[10] = {0x13, 1, 0, 0, 0, 1, 0, 0, 0, 21};
  std::set<std::string> ciphertexts;
  for (int i = 0; i < 3; ++i) {
    std::string data = "same plaintext", tag(16, '\0');
    auto* d = reinterpret_cast<unsigned char*>(data.data());
    auto* t = reinterpret_cast<unsigned char*>(tag.data());
    ASSERT_TRUE(sealer.apply(header, 10, d, data.size(), t));
    // The same plaintext never gives the same ciphertext: the counter moved the nonce.
    EXPECT_TRUE(ciphertexts.insert(data).second);
    // Opening works in place and turns data back into plaintext; the set already holds its own
    // copy of the ciphertext.
    ASSERT_TRUE(opener.apply(header, 10, d, data.size(), t));
    EXPECT_EQ(data, "same plaintext");
  }
  std::string data = "one too many", tag(16, '\0');
  // This is the fourth frame under a key limited to three, so it must fail and leave the sealer
  // exhausted.
  EXPECT_FALSE(sealer.apply(header, 10, reinterpret_cast<unsigned char*>(data.data()), data.size(),
                            reinterpret_cast<unsigned char*>(tag.data())));
  EXPECT_TRUE(sealer.exhausted());
}

// Sealing from the caller's bytes into another buffer must give exactly the frame sealing in
// place gives: the peer opens both the same way, and the source is left as it was.
TEST(FrameCipher, SealingIntoAnotherBufferMatchesSealingInPlace) {
  const Key key = keyOf(5);
  // Both sealers start from the same key and counter, so their frames must match byte for byte as
  // long as each seals exactly once per size.
  FrameCipher inPlace(key, FrameCipher::Direction::Seal), across(key, FrameCipher::Direction::Seal);
  FrameCipher opener(key, FrameCipher::Direction::Open);
  const unsigned char header[10] = {0x13, 1, 0, 0, 0, 3, 0, 0, 0, 0};
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4097}, kMaxPayload}) {
    SCOPED_TRACE(size);
    std::string source(size, '\0');
    for (std::size_t i = 0; i < size; ++i) source[i] = static_cast<char>(i * 7 + 3);
    const std::string original = source;
    std::string sealed = source, tagA(16, '\0'), out(size, '\0'), tagB(16, '\0');
    auto u = [](std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); };
    ASSERT_TRUE(inPlace.apply(header, 10, u(sealed), size, u(tagA)));
    ASSERT_TRUE(across.apply(header, 10, u(source), u(out), size, u(tagB)));
    EXPECT_EQ(out, sealed);
    EXPECT_EQ(tagB, tagA);
    EXPECT_EQ(source, original);
    ASSERT_TRUE(opener.apply(header, 10, u(out), size, u(tagB)));
    EXPECT_EQ(out, original);
  }
}

TEST(FrameCipher, ATamperedFrameOrHeaderOrAReplayDoesNotOpen) {
  const Key key = keyOf(4);
  const unsigned char header[10] = {0x13, 1, 0, 0, 0, 5, 0, 0, 0, 20};
  struct Case {
    const char* name;
    int where;  // 0 data, 1 tag, 2 header, 3 replay of the previous frame
  } cases[] = {{"data", 0}, {"tag", 1}, {"header", 2}, {"replay", 3}};
  for (const auto& c : cases) {
    // A fresh pair for each case starts both counters again, so one refusal cannot influence the
    // next case.
    FrameCipher sealer(key, FrameCipher::Direction::Seal);
    FrameCipher opener(key, FrameCipher::Direction::Open);
    std::string first = "frame", firstTag(16, '\0');
    ASSERT_TRUE(sealer.apply(header, 10, reinterpret_cast<unsigned char*>(first.data()), first.size(),
                             reinterpret_cast<unsigned char*>(firstTag.data())));
    // The sealed bytes are saved here because opening overwrites first with its plaintext.
    const std::string sealedFirst = first;
    ASSERT_TRUE(opener.apply(header, 10, reinterpret_cast<unsigned char*>(first.data()), first.size(),
                             reinterpret_cast<unsigned char*>(firstTag.data())));
    std::string data = "frame", tag(16, '\0');
    ASSERT_TRUE(sealer.apply(header, 10, reinterpret_cast<unsigned char*>(data.data()), data.size(),
                             reinterpret_cast<unsigned char*>(tag.data())));
    unsigned char h[10];
    std::copy(header, header + 10, h);
    if (c.where == 0) data[2] ^= 1;
    if (c.where == 1) tag[15] ^= 1;
    // Byte 5 is the last byte of the stream id, which changes from 5 to 4.
    if (c.where == 2) h[5] ^= 1;
    // The replayed frame and its tag are unaltered; it fails because the opener's counter has
    // already moved past it.
    if (c.where == 3) data = sealedFirst, tag = firstTag;
    EXPECT_FALSE(opener.apply(h, 10, reinterpret_cast<unsigned char*>(data.data()), data.size(),
                              reinterpret_cast<unsigned char*>(tag.data())))
        << c.name;
  }
}

TEST(Compression, RoundTripsAndLetsIncompressibleDataGoAsItIs) {
  Compressor c;
  Decompressor d;
  std::vector<unsigned char> out(kMaxPayload), back(kMaxPayload);
  std::string text;
  while (text.size() < 60000) text += "GET /index.html HTTP/1.1\r\nHost: example\r\n";
  // The output limit is one byte less than the input, so a result counts only if it saves
  // something. A return of 0 means the data should go uncompressed.
  auto n = c.compress(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), text.size() - 1);
  ASSERT_GT(n, 0u);
  EXPECT_LT(n, text.size() / 4);
  auto m = d.decompress(out.data(), n, back.data(), back.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(back.begin(), back.begin() + *m), text);

  std::vector<unsigned char> noise(60000);
  RAND_bytes(noise.data(), static_cast<int>(noise.size()));
  EXPECT_EQ(c.compress(noise.data(), noise.size(), out.data(), noise.size() - 1), 0u);

  // A frame that would inflate past the output bound is refused, not written past it.
  EXPECT_FALSE(d.decompress(out.data(), n, back.data(), 1000));
  const unsigned char garbage[] = {0x28, 0xB5, 0x2F, 0xFD, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(d.decompress(garbage, sizeof garbage, back.data(), back.size()));
}
