/*
 * Checks the signed JSON envelope and the keys that protect it. A request gets an identity, a
 * version, a timestamp and an MD5 sign, is turned into GBK, sealed under a link key and opened
 * again. Many expected values are written out by hand or built from the codec and crypto
 * primitives, so the envelope code does not judge itself. The hello tests play both client and
 * service to see which key the two settle on, and others pin key number formats, separate IV
 * ranges and fixed HMAC vectors.
 */
#include "core/proto/envelope.h"
#include "core/proto/tunnel_auth.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

using kx::json::Json;
using namespace kx::proto;
namespace codec = kx::codec;
namespace crypto = kx::crypto;

namespace {

// Gives the member names in the object's own order and relies on Json keeping insertion order. The
// order matters because the sign is computed over the written text.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// keyNumber must stay declared before linkKey, which is initialized from it. The identity has a
// non-ASCII name and a slash, so GBK conversion and slash escaping both affect the texts signed
// with it.
class Envelope : public ::testing::Test {
 protected:
  const std::string keyNumber = "12345678";
  const std::string linkKey = linkKeyFor(keyNumber);
  const Identity identity{"张三", "tok", "1700000000", "dev/1"};
};

}  // namespace

TEST_F(Envelope, LoggedInAutoRequestIsByteExact) {
  // The identity goes in before signing. The sign covers the members present at that moment, so
  // adding them later would invalidate it.
  const auto merged = addIdentity(identity, R"({"type":"get_nat_info","page":"1"})");
  ASSERT_TRUE(merged);
  const auto signed_ = signRequest(*merged, true, "1.0.7", std::int64_t{1700000000007});
  ASSERT_TRUE(signed_);

  // The signed part, written out by hand, and its sign computed here rather than by the code under test.
  const std::string s1 =
      R"({"name":"张三","online_token":"tok","online_time":"1700000000","online_sn":"dev\/1",)"
      R"("type":"[AutoSend]get_nat_info","page":"1","version":"1.0.7"})";
  const std::string timestamp = "1700000000007";  // a millisecond field of 7 ends in 007
  // The sign is the MD5 of the GBK bytes of s1 with the timestamp digits directly behind them.
  // Hashing the UTF-8 bytes would give another value because of the name.
  const std::string sign = codec::md5Hex(codec::utf8ToGbk(s1) + timestamp);
  // Cuts the closing brace off s1 and appends the two last members, as {"a":"1"} would become
  // {"a":"1","timestamp":"...","sign":"..."}.
  EXPECT_EQ(*signed_, s1.substr(0, s1.size() - 1) + R"(,"timestamp":")" + timestamp + R"(","sign":")" + sign + "\"}");

  const Json message = kx::json::parse(*signed_).value();
  EXPECT_EQ(keysOf(message), (std::vector<std::string>{"name", "online_token", "online_time", "online_sn", "type",
                                                        "page", "version", "timestamp", "sign"}));
  EXPECT_TRUE(verifySignature(message));
}

TEST_F(Envelope, UserRequestKeepsItsTypeAndCallerTimestampIsReplaced) {
  const auto signed_ = signRequest(R"({"sign":"x","type":"login","timestamp":"1","user":"a"})", false, "1.0.7",
                                   std::string_view("1700000000123"));
  ASSERT_TRUE(signed_);
  const Json message = kx::json::parse(*signed_).value();
  // The caller's sign and timestamp are taken out, not overwritten in place: they stood first and
  // third in the input and now come last, behind version.
  EXPECT_EQ(keysOf(message), (std::vector<std::string>{"type", "user", "version", "timestamp", "sign"}));
  EXPECT_EQ(message["type"], "login");
  EXPECT_EQ(message["timestamp"], "1700000000123");
  EXPECT_TRUE(verifySignature(message));

  // Empty text, JSON that is not an object and JSON that breaks off all give no value.
  for (const char* bad : {"", "[1]", "\"text\"", "{\"type\":"}) EXPECT_FALSE(signRequest(bad, false, "1.0.7", 0)) << bad;
}

TEST_F(Envelope, IdentityRefusedWithoutNameTokenOrTime) {
  const std::pair<Identity, bool> cases[] = {
      {{"", "tok", "t", "dev"}, false},
      {{"a", "", "t", "dev"}, false},
      {{"a", "tok", "", "dev"}, false},
      {{"a", "tok", "t", ""}, true},  // the device code may be empty
  };
  for (const auto& [id, sent] : cases) EXPECT_EQ(addIdentity(id, R"({"type":"x"})").has_value(), sent);
  // The identity is placed in front of the caller's members, and an empty device code is still
  // written as an empty member.
  EXPECT_EQ(addIdentity({"a", "b", "c", ""}, R"({"type":"x"})").value(),
            R"({"name":"a","online_token":"b","online_time":"c","online_sn":"","type":"x"})");
}

TEST_F(Envelope, SealedRequestOpensAndVerifies) {
  const std::string text =
      signRequest(*addIdentity(identity, R"({"type":"save_sn","sn_name":"客厅/主机"})"), false, "1.0.7",
                  std::int64_t{1700000000000})
          .value();
  const std::string body = sealMessage(text, linkKey);
  // The body is a 12-byte IV, the ciphertext and a 16-byte tag. The cipher adds no padding, so the
  // size is that of the GBK text plus 28. The UTF-8 length would be too large: these Chinese
  // characters take 3 bytes there and 2 in GBK.
  ASSERT_EQ(body.size(), 12 + codec::utf8ToGbk(text).size() + 16);
  const Opened opened = openFrame(body, linkKey);
  ASSERT_EQ(opened.kind, Opened::Kind::Sealed);
  EXPECT_EQ(opened.message["sn_name"], "客厅/主机");
  // Writing the opened message gives the original text again, with the same order and escapes. The
  // sign check depends on that.
  EXPECT_EQ(kx::json::write(opened.message), text);
  EXPECT_TRUE(verifySignature(opened.message));

  EXPECT_EQ(openFrame(body, linkKeyFor("87654321")).kind, Opened::Kind::Invalid);  // wrong key
  std::string flipped = body;
  // Byte 20 lies in the ciphertext, behind the 12 bytes of IV. One changed bit is enough to fail
  // the tag.
  flipped[20] ^= 1;
  EXPECT_EQ(openFrame(flipped, linkKey).kind, Opened::Kind::Invalid);
  EXPECT_TRUE(sealMessage(text, "short key").empty());
}

TEST_F(Envelope, PlainFramesOnlyAuthIsTakenWithoutTheKey) {
  // The key is empty on purpose: an auth frame must be readable before the two sides share a key.
  const Opened auth = openFrame(codec::utf8ToGbk(R"({"type":"auth","result":"no","msg":"版本过低"})"), "");
  ASSERT_EQ(auth.kind, Opened::Kind::PlainAuth);
  EXPECT_EQ(auth.message["msg"], "版本过低");

  for (const char* body : {R"({"type":"login","result":"yes"})", R"({"result":"no"})", R"(["auth"])", "\"auth\"",
                           "", "garbage", "{"}) {
    const Opened o = openFrame(body, linkKey);
    EXPECT_EQ(o.kind, Opened::Kind::Invalid) << body;
    // An Invalid result carries no type, so a caller that looks at the type first does not act on
    // a refused frame.
    EXPECT_EQ(kx::json::str(o.message, "type"), "") << body;
  }
}

TEST_F(Envelope, SealedAuthReplyIsSealedNotPlain) {
  // The kind tells how the frame travelled, not what its type member says.
  const Opened o = openFrame(sealReply(R"({"type":"auth","result":"yes","timestamp":"1"})", linkKey), linkKey);
  EXPECT_EQ(o.kind, Opened::Kind::Sealed);
  EXPECT_EQ(o.message["result"], "yes");
}

TEST_F(Envelope, ShortestSealedBodies) {
  const std::string empty = crypto::seal("", linkKey);
  // 12 bytes of IV and 16 of tag around no ciphertext make 28, the shortest body that can open. At
  // 27 bytes the two no longer fit.
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_EQ(crypto::open(empty, linkKey).value_or("<fail>"), "");  // opens, to nothing
  EXPECT_FALSE(crypto::open(empty.substr(0, 27), linkKey));
  // The first body does open at the crypto level, but an empty text is not a JSON object, so the
  // envelope refuses it like the two that are too short.
  for (const std::string& body : {empty, empty.substr(0, 27), std::string()}) {
    const Opened o = openFrame(body, linkKey);
    EXPECT_EQ(o.kind, Opened::Kind::Invalid);
    EXPECT_TRUE(o.message.is_object() && o.message.empty());
  }
  // A sealed text that is JSON but not an object is no message either.
  EXPECT_EQ(openFrame(sealReply("[1,2]", linkKey), linkKey).kind, Opened::Kind::Invalid);
}

TEST_F(Envelope, VerifySignatureRejectsTampering) {
  const Json good =
      kx::json::parse(signRequest(R"({"type":"change_nat","nat_id":"7","status":"1"})", false, "1.0.7",
                                  std::int64_t{1700000000000})
                          .value())
          .value();
  ASSERT_TRUE(verifySignature(good));
  struct Case {
    const char* what;
    void (*edit)(Json&);
  } cases[] = {
      {"member changed", [](Json& j) { j["nat_id"] = "8"; }},
      {"member added", [](Json& j) { j["extra"] = "1"; }},
      {"member removed", [](Json& j) { j.erase("status"); }},
      {"timestamp changed", [](Json& j) { j["timestamp"] = "1700000000001"; }},
      {"sign upper-cased",
       [](Json& j) {
         // The same hash in capital letters is refused, so the sign is compared as exact text in
         // lower case.
         std::string s = j["sign"];
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         j["sign"] = s;
       }},
      {"sign missing", [](Json& j) { j.erase("sign"); }},
      {"timestamp missing", [](Json& j) { j.erase("timestamp"); }},
      {"sign not a string", [](Json& j) { j["sign"] = 1; }},
      {"sign truncated", [](Json& j) { j["sign"] = j["sign"].get<std::string>().substr(0, 31); }},
  };
  for (const auto& c : cases) {
    // Each edit works on a fresh copy, so a refusal is caused by that one change.
    Json j = good;
    c.edit(j);
    EXPECT_FALSE(verifySignature(j)) << c.what;
  }
  EXPECT_FALSE(verifySignature(Json::array()));
}

TEST_F(Envelope, AutoMarkerIsStrippedEverywhere) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"[AutoSend]login", true, "login"},
      {"login", false, "login"},
      {"[AutoSend][AutoSend]get_user_info", true, "get_user_info"},
      {"get[AutoSend]_x[AutoSend]", true, "get_x"},
      {"[AutoSend", false, "[AutoSend"},
      {"", false, ""},
  };
  // The first of the pair tells whether a marker was found. Two in a row are both removed under a
  // single true, while "[AutoSend" without its bracket stays in the text and does not count.
  for (auto [in, wasAuto, type] : cases) EXPECT_EQ(stripAutoSend(in), std::make_pair(wasAuto, std::string(type))) << in;
}

TEST_F(Envelope, KeyNumbersAndLinkKeys) {
  // The numbers are random, so the form is checked over many draws. Eight digits without a leading
  // 0 mean 10000000 to 99999999, which fits an int32 and keeps its length when read as a number.
  for (int i = 0; i < 50; ++i) {
    const std::string n = drawClientKeyNumber();
    ASSERT_EQ(n.size(), 8u);
    ASSERT_NE(n[0], '0');
    ASSERT_EQ(n.find_first_not_of("0123456789"), std::string::npos);
  }
  // Short texts are read leniently: leading blanks and a sign are accepted and reading stops at
  // the first other character, so " +42x" is 42. No digits at all, or a value beyond int32 such as
  // 99999999999, gives 0.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"12345678", 12345678}, {" +42x", 42}, {"-5", -5}, {"abc", 0}, {"", 0}, {"99999999999", 0},
  };
  for (auto [text, number] : cases) EXPECT_EQ(linkKeyFor(text), crypto::deriveKey(number)) << text;
  EXPECT_EQ(linkKey.size(), 32u);
}

// Peers must derive the same key from a visit key number, so only plain int32 digits or a long
// number of our service qualify: linkKeyFor would silently map anything else to some key.
TEST_F(Envelope, VisitKeyNumbersArePlainPositiveInt32DigitsOrLongNumbers) {
  const std::string twenty = "1" + std::string(19, '0'), sixtyFour = "9" + std::string(63, '1');
  // Two forms qualify: 1 to 2147483647 without sign, blank or leading zero, and 20 to 64 digits
  // that do not start with 0. The cases sit on the edges: 2147483648 is one too large for int32,
  // sixtyFour with one more digit is 65 long, and twenty.substr(1) + "1" has 20 digits but starts
  // with 0.
  const std::pair<std::string, bool> cases[] = {
      {"1", true},         {"2147483647", true}, {"2147483648", false},          {"0", false},
      {"", false},         {"-5", false},        {"+5", false},                  {" 5", false},
      {"12a", false},      {"00000000001", false}, {twenty, true},               {twenty.substr(1) + "1", false},
      {sixtyFour, true},   {sixtyFour + "1", false}, {"0" + twenty, false},      {twenty + "x", false},
      {"99999999999", false},  // 11 to 19 digits are neither form
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(isKeyNumber(text), ok) << text;
}

TEST_F(Envelope, OurVisitKeyNumbersAreLongAndGetAStrongKey) {
  std::set<std::string> drawn;
  for (int i = 0; i < 100; ++i) {
    const std::string n = drawVisitKeyNumber();
    // 40 digits lie inside the 20 to 64 of the long form, so a drawn number is not read as an
    // int32.
    ASSERT_EQ(n.size(), 40u) << n;  // about 132 bits
    ASSERT_TRUE(isKeyNumber(n)) << n;
    drawn.insert(n);
  }
  // The set drops repeats, so a full count means that no number was drawn twice.
  EXPECT_EQ(drawn.size(), 100u);

  // Every peer (edge, host, visitor) has to come to these bytes.
  const std::string number = "1234567890123456789012345678901234567890";
  // A fixed vector: if the derivation changes, this side can no longer open what a peer with the
  // old one has sealed.
  EXPECT_EQ(codec::hexEncode(linkKeyFor(number)), "37b231091353a0d831e657e2645453c2a48ef618886bb24a8ce686f5d725c48e");
  // Read the classic way every long number would be 0, so all visits would share one key.
  EXPECT_NE(linkKeyFor(number), crypto::deriveKey(0));
  // The two numbers differ only in their last digit, so the key has to depend on the number down
  // to its end.
  EXPECT_NE(linkKeyFor(number), linkKeyFor("1234567890123456789012345678901234567891"));
  // The payload has the shape of a data frame: a 10-digit connection ID with the data behind it.
  const std::string sealed = crypto::seal("0000000001data", linkKeyFor(number));
  EXPECT_EQ(crypto::open(sealed, linkKeyFor(number)).value_or("<fail>"), "0000000001data");
}

// A 1 GiB transfer in the smallest data frames (a 10-digit connection ID and one byte) must fit
// every sender's range, and the senders under one key must never meet.
TEST_F(Envelope, NoIvRepeatsUnderOneKeyInAGibibyteTransfer) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  const std::vector<std::pair<const char*, std::vector<NonceRange>>> keys = {
      {"terminal link", {kLinkClientIvs, kLinkServiceIvs}},
      {"visit key", {kVisitorIvs, kHostIvs, kEdgeIvs}},
  };
  for (const auto& [what, ranges] : keys) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // One byte per frame means one IV per byte, so each range needs room for 2^30 = 1073741824
      // values. The upper bound of 10^12 keeps the largest counted IV, 999999999999, at 12 digits.
      EXPECT_GE(ranges[i].end - ranges[i].first, kGiB) << what << " sender " << i;
      EXPECT_LE(ranges[i].end, 1000000000000ull) << what;
      // Ranges include first and exclude end, so two of them are apart when one ends at or before
      // the start of the other. Starting at i + 1 compares each pair once.
      for (std::size_t j = i + 1; j < ranges.size(); ++j)
        EXPECT_TRUE(ranges[i].end <= ranges[j].first || ranges[j].end <= ranges[i].first) << what << i << j;
    }
  }

  // Counted, not just computed: a transfer of 1 GiB in mode two's 3000-byte reads, from the
  // visitor and the host at once, and what the edge says besides.
  const std::uint64_t frames = kGiB / 3000 + 1;
  crypto::NonceSequence visitor(kVisitorIvs.first, kVisitorIvs.end), host(kHostIvs.first, kHostIvs.end),
      edge(kEdgeIvs.first, kEdgeIvs.end);
  std::unordered_set<std::string> seen;
  seen.reserve(2 * frames + 8);
  for (std::uint64_t i = 0; i < frames; ++i) {
    for (crypto::NonceSequence* s : {&visitor, &host}) {
      const auto iv = s->next();
      ASSERT_TRUE(iv);
      // One set holds the IVs of all senders, so a repeat is caught both within one sequence and
      // between two of them.
      ASSERT_TRUE(seen.insert(*iv).second) << *iv;
    }
  }
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(seen.insert(edge.next().value()).second);
  // Every counted IV looks like a drawn one: 12 digits, no leading 0.
  for (const std::string& iv : {*visitor.next(), *host.next(), *edge.next()}) {
    EXPECT_EQ(iv.size(), 12u);
    EXPECT_NE(iv.front(), '0');
    // The tails differ on purpose: 16 bytes, one byte and none. ivInRange has to judge by the
    // first 12 characters, whatever follows them.
    EXPECT_TRUE(ivInRange(iv + std::string(16, 't'), kVisitorIvs) || ivInRange(iv + "t", kHostIvs) ||
                ivInRange(iv, kEdgeIvs));
  }
}

TEST_F(Envelope, HeartbeatUnscramblesUnderItsKey) {
  const std::string body = heartbeatBody("heartbeat-key-of-21ch", "scrambler11");
  EXPECT_EQ(crypto::unscramble(body, "heartbeat-key-of-21ch", true, "scrambler11").value_or(""), "Kavrix：心跳");
  // A heartbeat is scrambled, not sealed, so openFrame refuses it even with a valid link key. It
  // has to be recognised on a path of its own.
  EXPECT_EQ(openFrame(body, linkKey).kind, Opened::Kind::Invalid);
}

// Generating a 2048-bit RSA pair is slow, so the suite makes one and its tests share it. They only
// read it, and it must stay that way, or one test could influence the next.
class Hello : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys = new crypto::RsaKeyPair(crypto::generateRsaKeyPair(2048)); }
  static void TearDownTestSuite() { delete keys; }
  static crypto::RsaKeyPair* keys;
};
crypto::RsaKeyPair* Hello::keys = nullptr;

TEST_F(Hello, FieldsReadBackOnTheServiceSide) {
  ASSERT_FALSE(keys->publicPem.empty());
  const HelloParams params{"87654321", keys->publicPem, "1.0.7", "Debian GNU/Linux 12 (bookworm)", 4242, "scrambler11"};
  const std::string text = buildHello(params);
  const Json hello = kx::json::parse(text).value();
  EXPECT_EQ(keysOf(hello), (std::vector<std::string>{"type", "ckey", "version", "windows", "pid"}));
  EXPECT_EQ(hello["type"], "auth");
  // version, windows and pid are scrambled under the key number, so a service has to recover that
  // number from ckey before it can read them.
  EXPECT_EQ(crypto::unscramble(hello["version"].get<std::string>(), "87654321", true, "x").value_or(""), "1.0.7");
  EXPECT_EQ(crypto::unscramble(hello["windows"].get<std::string>(), "87654321", true, "x").value_or(""),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(crypto::unscramble(hello["pid"].get<std::string>(), "87654321", true, "x").value_or(""), "4242");
  const auto cipher = codec::base64Decode(hello["ckey"].get<std::string>());
  ASSERT_TRUE(cipher);
  EXPECT_EQ(crypto::rsaPrivateDecrypt(keys->privatePem, *cipher).value_or(""), "87654321");

  // The service sees it as a plain hello and reads every field.
  const Opened opened = openFrame(codec::utf8ToGbk(text), "");
  ASSERT_EQ(opened.kind, Opened::Kind::PlainAuth);
  const auto info = readHello(opened.message, keys->privatePem, "scrambler11");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->clientKeyNumber, "87654321");
  EXPECT_EQ(info->osName, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info->pid, "4242");
}

TEST_F(Hello, BadKeyGivesEmptyCkeyAndServiceRefusesBadKeys) {
  const std::string text = buildHello({"87654321", "not a key", "1.0.7", "os", 1, "scrambler11"});
  const Json hello = kx::json::parse(text).value();
  // A public key that cannot be used still yields a hello, only with an empty ckey. The service
  // then has no key number to work with and refuses the whole hello.
  EXPECT_EQ(hello["ckey"], "");
  EXPECT_FALSE(readHello(hello, keys->privatePem, "scrambler11"));

  // Wraps a text the way a client wraps its key number, so the first four cases below decrypt
  // properly and are refused for their content.
  const auto encrypted = [&](std::string_view plain) {
    return codec::base64Encode(crypto::rsaPublicEncrypt(keys->publicPem, plain));
  };
  // The lowest number of the right form: eight digits, the first not 0. The refused ones have
  // seven digits, a leading 0, a letter or nine digits, or they are not a usable RSA block at all.
  EXPECT_EQ(recoverClientKey(encrypted("10000000"), keys->privatePem).value_or(""), "10000000");
  for (const std::string& ckey : {encrypted("1234567"), encrypted("01234567"), encrypted("1234567a"),
                                  encrypted("123456789"), std::string("!!notbase64"), std::string(),
                                  codec::base64Encode("short")}) {
    EXPECT_FALSE(recoverClientKey(ckey, keys->privatePem)) << ckey;
  }
}

TEST(TunnelProof, FollowsTheDocumentedFormulaAndNeedsEveryPart) {
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string challenge;
  for (int i = 0; i < 32; ++i) challenge += "ab";
  // HMAC-SHA256(secret, "kavrix tunnel_auth 1" NUL challenge NUL code), as docs/protocol.md states.
  EXPECT_EQ(tunnelProof(secret, challenge, "DEVICE0123"),
            "034c99390ee6d11d2be4026de3212963bc1467e50a47fd980bd4afe6b92f8fce");
  // An empty part gives an empty proof, not an HMAC over less input, so a missing secret cannot
  // yield something that looks valid.
  EXPECT_EQ(tunnelProof("", challenge, "DEVICE0123"), "");
  EXPECT_EQ(tunnelProof(secret, "", "DEVICE0123"), "");
  EXPECT_EQ(tunnelProof(secret, challenge, ""), "");

  const std::string a = drawTunnelSecret(), b = drawTunnelChallenge();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, drawTunnelSecret());
  EXPECT_NE(b, drawTunnelChallenge());
}

// ---- the strong link key ---------------------------------------------------------------------

namespace {

// The service's side of a hello as the terminal server does it: read it, and answer under the
// strong key it offers (with the service's IVs) or else under the key number's link key.
struct ServiceSide {
  // info stands first so that ServiceSide{readHello(...)} fills it, while ivs keeps its own
  // initializer.
  HelloInfo info;
  // Kept as a member so that it counts on from reply to reply; starting over would repeat an IV
  // under the same strong key.
  crypto::NonceSequence ivs{kLinkServiceIvs.first, kLinkServiceIvs.end};
  // Makes the same choice as key(): an empty strongKey means the classic link key. The strong
  // branch converts to GBK itself, because crypto::seal works on the bytes it is given.
  std::string reply(const std::string& json) {
    if (info.strongKey.empty()) return sealReply(json, linkKeyFor(info.clientKeyNumber));
    return crypto::seal(codec::utf8ToGbk(json), info.strongKey, ivs);
  }
  std::string key() const { return info.strongKey.empty() ? linkKeyFor(info.clientKeyNumber) : info.strongKey; }
};

}  // namespace

TEST_F(Hello, StrongKeyOfferIsOneMemberAfterTheClassicOnes) {
  ClientLinkKeys link(linkKeyFor("87654321"));
  HelloParams params{"87654321", keys->publicPem, "1.0.7", "os", 7, "scrambler11"};
  // renew draws a fresh strong key, keeps it in the link for the reply to come and returns it
  // wrapped for the service's public key, ready to be the skey member.
  params.strongKeyOffer = link.renew(keys->publicPem);
  ASSERT_FALSE(params.strongKeyOffer.empty());
  const Json offered = kx::json::parse(buildHello(params)).value();
  EXPECT_EQ(keysOf(offered), (std::vector<std::string>{"type", "ckey", "version", "windows", "pid", "skey"}));
  const auto info = readHello(offered, keys->privatePem, "scrambler11");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->strongKey.size(), kStrongKeySize);
  EXPECT_EQ(info->clientKeyNumber, "87654321");

  // What a service makes of offers it cannot take: the hello stands, without a strong key.
  const std::string key32(32, 'k');
  // Builds an offer from a key of any length with either padding, so that a case differs from a
  // good offer in one respect.
  const auto wrapped = [&](std::string_view key, bool oaep) {
    return codec::base64Encode(oaep ? crypto::rsaOaepEncrypt(keys->publicPem, key)
                                    : crypto::rsaPublicEncrypt(keys->publicPem, key));
  };
  const auto other = crypto::generateRsaKeyPair(2048);
  const std::pair<const char*, std::string> unusable[] = {
      {"wrapped for another service", codec::base64Encode(crypto::rsaOaepEncrypt(other.publicPem, key32))},
      {"PKCS#1 v1.5 instead of OAEP", wrapped(key32, false)},
      {"31 bytes", wrapped(key32.substr(1), true)},
      {"33 bytes", wrapped(key32 + "k", true)},
      {"not Base64", "!!!"},
      {"far too long", std::string(4000, 'A')},
  };
  // An offer that cannot be used counts as no offer. The hello is still accepted and strongKey
  // stays empty, which sends the service back to the classic link key.
  for (const auto& [what, offer] : unusable) {
    Json hello = offered;
    hello["skey"] = offer;
    const auto read = readHello(hello, keys->privatePem, "scrambler11");
    ASSERT_TRUE(read) << what;
    EXPECT_TRUE(read->strongKey.empty()) << what;
  }
  // A classic client's hello stays exactly the classic one.
  params.strongKeyOffer.clear();
  EXPECT_EQ(keysOf(kx::json::parse(buildHello(params)).value()),
            (std::vector<std::string>{"type", "ckey", "version", "windows", "pid"}));
}

TEST_F(Hello, ClientAndOurServiceAgreeAStrongKeyTheKeyNumberDoesNotGive) {
  const std::string number = "87654321";
  ClientLinkKeys link(linkKeyFor(number));
  HelloParams params{number, keys->publicPem, "1.0.7", "os", 7, "scrambler11"};
  params.strongKeyOffer = link.renew(keys->publicPem);
  EXPECT_EQ(link.mode(), ClientLinkKeys::Mode::Pending);
  // While the mode is Pending, seal returns an empty string and does not queue the request, so the
  // caller has to send it again after the auth reply.
  EXPECT_EQ(link.seal(R"({"type":"login"})"), "") << "nothing goes out before the service has chosen a key";

  ServiceSide service{readHello(kx::json::parse(buildHello(params)).value(), keys->privatePem, "scrambler11").value()};
  const std::string authReply = service.reply(R"({"type":"auth","result":"yes","skey":"yes"})");
  // Opening the auth reply settles the mode. It was sealed under the offered key, so the link
  // turns Strong; a reply under the link key would make it Classic.
  const Opened auth = link.open(authReply);
  ASSERT_EQ(auth.kind, Opened::Kind::Sealed);
  EXPECT_EQ(link.mode(), ClientLinkKeys::Mode::Strong);

  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(link.seal(R"({"type":"login","password":"secret"})"));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(ivInRange(sent[i], kLinkClientIvs)) << sent[i].substr(0, 12);
    // The IVs are digit texts of equal length, so comparing them as strings orders them like
    // numbers. Rising values show that the sequence counts on and does not repeat.
    if (i > 0) EXPECT_GT(sent[i].substr(0, 12), sent[i - 1].substr(0, 12));
    EXPECT_EQ(openFrame(sent[i], service.key()).kind, Opened::Kind::Sealed);
  }
  // An observer recovers the key number from the hello by trying numbers; it opens nothing, and
  // neither does any other number tried (a sample of the 8-digit space).
  const std::string captured[] = {authReply, sent[0]};
  for (const std::string& body : captured) {
    EXPECT_FALSE(crypto::open(body, linkKeyFor(number)));
    // Covers 10000000 to 10019999. The real number, 87654321, lies outside that and is tried
    // separately on the line before.
    for (std::int32_t n = 10000000; n < 10000000 + 20000; ++n) ASSERT_FALSE(crypto::open(body, crypto::deriveKey(n)));
  }

  // Once strong, the connection takes nothing under the link key, and nothing with our own IVs
  // (a request of ours reflected back).
  EXPECT_EQ(link.open(sealReply(R"({"type":"login","result":"yes"})", linkKeyFor(number))).kind,
            Opened::Kind::Invalid);
  // The key is the right one and the tag is valid, so only the check of the IV range can refuse
  // this body.
  const std::string reflected = crypto::seal(R"({"type":"login","result":"yes"})", service.key(), "100000000000");
  EXPECT_EQ(link.open(reflected).kind, Opened::Kind::Invalid);
  EXPECT_EQ(link.mode(), ClientLinkKeys::Mode::Strong);

  // A new connection draws a new key: what the last one's service said no longer opens.
  params.strongKeyOffer = link.renew(keys->publicPem);
  // service still seals under the key from the first hello, which renew has just replaced in the
  // link.
  EXPECT_EQ(link.open(service.reply(R"({"type":"login","result":"yes"})")).kind, Opened::Kind::Invalid);
  ServiceSide second{readHello(kx::json::parse(buildHello(params)).value(), keys->privatePem, "scrambler11").value()};
  EXPECT_NE(second.info.strongKey, service.info.strongKey);
}

// The real service ignores the unknown member and answers under the key number's link key; a
// client that could not wrap a key offers none. Both end on the classic link key.
TEST_F(Hello, WithoutATakenOfferTheLinkStaysClassic) {
  struct Case {
    const char* what;
    std::string pem;       // what the client wraps its key with
    bool serviceTakesIt;   // whether the service side reads skey at all
  };
  const Case cases[] = {
      {"classic service", keys->publicPem, false},
      {"no usable public key for the offer", "not a key", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientLinkKeys link(linkKeyFor("87654321"));
    HelloParams params{"87654321", keys->publicPem, "1.0.7", "os", 7, "scrambler11"};
    // In the second case the service would take an offer but gets none it can use, since "not a
    // key" cannot wrap anything.
    params.strongKeyOffer = link.renew(c.pem);
    Json hello = kx::json::parse(buildHello(params)).value();
    // Removing skey stands for a service that does not know the member: readHello finds no offer
    // and leaves strongKey empty.
    if (!c.serviceTakesIt) hello.erase("skey");
    ServiceSide service{readHello(hello, keys->privatePem, "scrambler11").value()};
    ASSERT_TRUE(service.info.strongKey.empty());
    const Opened auth = link.open(service.reply(R"({"type":"auth","result":"yes"})"));
    ASSERT_EQ(auth.kind, Opened::Kind::Sealed);
    // The reply came under the link key, so the mode leaves Pending for Classic and seal may send
    // from here on.
    EXPECT_EQ(link.mode(), ClientLinkKeys::Mode::Classic);
    const std::string request = link.seal(R"({"type":"login"})");
    EXPECT_EQ(openFrame(request, linkKeyFor("87654321")).kind, Opened::Kind::Sealed);
  }
}

TEST(EdgeLinkKey, FollowsTheDocumentedFormulaPerServer) {
  std::string secret;
  for (int i = 0; i < 32; ++i) secret += "ab";
  // HMAC-SHA256(the secret's text, "kavrix edge link 1" NUL server id), as docs/protocol.md states.
  struct Case {
    const char* serverId;
    const char* hex;
  };
  // The secret is the same in both cases and only the server id changes. "1" is also the start of
  // "12", and the two keys still have nothing in common.
  for (const Case& c : {Case{"1", "6e130652051cb2a92e7dbdc3c0bee66955f738cd0d5869b43345527b92b6a1d1"},
                        Case{"12", "6c8c91e08c4a06617acba748ce7d1084224603e5871140c9b0cdc4a497ffb433"}}) {
    const kx::relay::Key key = edgeLinkKey(secret, c.serverId);
    // hexEncode takes text, so the key's raw bytes are viewed as characters. The explicit size
    // matters because a key may contain zero bytes.
    EXPECT_EQ(codec::hexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())), c.hex)
        << c.serverId;
  }
}
