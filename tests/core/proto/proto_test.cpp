#include "core/proto/envelope.h"
#include "core/proto/tunnel_auth.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"

#include <gtest/gtest.h>

using kx::json::Json;
using namespace kx::proto;
namespace codec = kx::codec;
namespace crypto = kx::crypto;

namespace {

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class Envelope : public ::testing::Test {
 protected:
  const std::string keyNumber = "12345678";
  const std::string linkKey = linkKeyFor(keyNumber);
  const Identity identity{"张三", "tok", "1700000000", "dev/1"};
};

}  // namespace

TEST_F(Envelope, LoggedInAutoRequestIsByteExact) {
  const auto merged = addIdentity(identity, R"({"type":"get_nat_info","page":"1"})");
  ASSERT_TRUE(merged);
  const auto signed_ = signRequest(*merged, true, "1.0.7", std::int64_t{1700000000007});
  ASSERT_TRUE(signed_);

  // The signed part, written out by hand, and its sign computed here rather than by the code under test.
  const std::string s1 =
      R"({"name":"张三","online_token":"tok","online_time":"1700000000","online_sn":"dev\/1",)"
      R"("type":"[AutoSend]get_nat_info","page":"1","version":"1.0.7"})";
  const std::string timestamp = "1700000000007";  // a millisecond field of 7 ends in 007
  const std::string sign = codec::md5Hex(codec::utf8ToGbk(s1) + timestamp);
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
  EXPECT_EQ(keysOf(message), (std::vector<std::string>{"type", "user", "version", "timestamp", "sign"}));
  EXPECT_EQ(message["type"], "login");
  EXPECT_EQ(message["timestamp"], "1700000000123");
  EXPECT_TRUE(verifySignature(message));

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
  EXPECT_EQ(addIdentity({"a", "b", "c", ""}, R"({"type":"x"})").value(),
            R"({"name":"a","online_token":"b","online_time":"c","online_sn":"","type":"x"})");
}

TEST_F(Envelope, SealedRequestOpensAndVerifies) {
  const std::string text =
      signRequest(*addIdentity(identity, R"({"type":"save_sn","sn_name":"客厅/主机"})"), false, "1.0.7",
                  std::int64_t{1700000000000})
          .value();
  const std::string body = sealMessage(text, linkKey);
  ASSERT_EQ(body.size(), 12 + codec::utf8ToGbk(text).size() + 16);
  const Opened opened = openFrame(body, linkKey);
  ASSERT_EQ(opened.kind, Opened::Kind::Sealed);
  EXPECT_EQ(opened.message["sn_name"], "客厅/主机");
  EXPECT_EQ(kx::json::write(opened.message), text);
  EXPECT_TRUE(verifySignature(opened.message));

  EXPECT_EQ(openFrame(body, linkKeyFor("87654321")).kind, Opened::Kind::Invalid);  // wrong key
  std::string flipped = body;
  flipped[20] ^= 1;
  EXPECT_EQ(openFrame(flipped, linkKey).kind, Opened::Kind::Invalid);
  EXPECT_TRUE(sealMessage(text, "short key").empty());
}

TEST_F(Envelope, PlainFramesOnlyAuthIsTakenWithoutTheKey) {
  const Opened auth = openFrame(codec::utf8ToGbk(R"({"type":"auth","result":"no","msg":"版本过低"})"), "");
  ASSERT_EQ(auth.kind, Opened::Kind::PlainAuth);
  EXPECT_EQ(auth.message["msg"], "版本过低");

  for (const char* body : {R"({"type":"login","result":"yes"})", R"({"result":"no"})", R"(["auth"])", "\"auth\"",
                           "", "garbage", "{"}) {
    const Opened o = openFrame(body, linkKey);
    EXPECT_EQ(o.kind, Opened::Kind::Invalid) << body;
    EXPECT_EQ(kx::json::str(o.message, "type"), "") << body;
  }
}

TEST_F(Envelope, SealedAuthReplyIsSealedNotPlain) {
  const Opened o = openFrame(sealReply(R"({"type":"auth","result":"yes","timestamp":"1"})", linkKey), linkKey);
  EXPECT_EQ(o.kind, Opened::Kind::Sealed);
  EXPECT_EQ(o.message["result"], "yes");
}

TEST_F(Envelope, ShortestSealedBodies) {
  const std::string empty = crypto::seal("", linkKey);
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_EQ(crypto::open(empty, linkKey).value_or("<fail>"), "");  // opens, to nothing
  EXPECT_FALSE(crypto::open(empty.substr(0, 27), linkKey));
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
  for (auto [in, wasAuto, type] : cases) EXPECT_EQ(stripAutoSend(in), std::make_pair(wasAuto, std::string(type))) << in;
}

TEST_F(Envelope, KeyNumbersAndLinkKeys) {
  for (int i = 0; i < 50; ++i) {
    const std::string n = drawClientKeyNumber();
    ASSERT_EQ(n.size(), 8u);
    ASSERT_NE(n[0], '0');
    ASSERT_EQ(n.find_first_not_of("0123456789"), std::string::npos);
  }
  const std::pair<const char*, std::int32_t> cases[] = {
      {"12345678", 12345678}, {" +42x", 42}, {"-5", -5}, {"abc", 0}, {"", 0}, {"99999999999", 0},
  };
  for (auto [text, number] : cases) EXPECT_EQ(linkKeyFor(text), crypto::deriveKey(number)) << text;
  EXPECT_EQ(linkKey.size(), 32u);
}

// Peers must derive the same key from a visit key number, so only plain int32 digits qualify:
// linkKeyFor would silently map anything else to some key.
TEST_F(Envelope, VisitKeyNumbersArePlainPositiveInt32Digits) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},   {"2147483647", true}, {"2147483648", false}, {"0", false},   {"", false},
      {"-5", false}, {"+5", false},        {" 5", false},         {"12a", false}, {"00000000001", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(isKeyNumber(text), ok) << text;
}

TEST_F(Envelope, HeartbeatUnscramblesUnderItsKey) {
  const std::string body = heartbeatBody("heartbeat-key-of-21ch", "scrambler11");
  EXPECT_EQ(crypto::unscramble(body, "heartbeat-key-of-21ch", true, "scrambler11").value_or(""), "Kavrix：心跳");
  EXPECT_EQ(openFrame(body, linkKey).kind, Opened::Kind::Invalid);
}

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
  EXPECT_EQ(hello["ckey"], "");
  EXPECT_FALSE(readHello(hello, keys->privatePem, "scrambler11"));

  const auto encrypted = [&](std::string_view plain) {
    return codec::base64Encode(crypto::rsaPublicEncrypt(keys->publicPem, plain));
  };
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
  EXPECT_EQ(tunnelProof("", challenge, "DEVICE0123"), "");
  EXPECT_EQ(tunnelProof(secret, "", "DEVICE0123"), "");
  EXPECT_EQ(tunnelProof(secret, challenge, ""), "");

  const std::string a = drawTunnelSecret(), b = drawTunnelChallenge();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, drawTunnelSecret());
  EXPECT_NE(b, drawTunnelChallenge());
}

TEST(EdgeLinkKey, FollowsTheDocumentedFormulaPerServer) {
  std::string secret;
  for (int i = 0; i < 32; ++i) secret += "ab";
  // HMAC-SHA256(the secret's text, "kavrix edge link 1" NUL server id), as docs/protocol.md states.
  struct Case {
    const char* serverId;
    const char* hex;
  };
  for (const Case& c : {Case{"1", "6e130652051cb2a92e7dbdc3c0bee66955f738cd0d5869b43345527b92b6a1d1"},
                        Case{"12", "6c8c91e08c4a06617acba748ce7d1084224603e5871140c9b0cdc4a497ffb433"}}) {
    const kx::relay::Key key = edgeLinkKey(secret, c.serverId);
    EXPECT_EQ(codec::hexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())), c.hex)
        << c.serverId;
  }
}
