/*
 * Feeds hand-built request text to HttpGate without a socket and compares what it forwards, what
 * it replies and whether it closes. The helpers write complete heads, ended by a blank line, and
 * feed() cuts such text into pieces for a single gate and adds up the results. Each gate also gets
 * a callback that takes a bool and returns one: returning its argument leaves the password verdict
 * as it is, while returning false refuses even the right password.
 */
#include "core/codec/codec.h"
#include "tunnel/http_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kx::tunnel::HttpGate;

namespace {

std::string basic(const std::string& userPass) { return "Authorization: Basic " + kx::codec::base64Encode(userPass) + "\r\n"; }

std::string get(const std::string& path, const std::string& auth) {
  return "GET " + path + " HTTP/1.1\r\nHost: web.example.test\r\n" + auth + "\r\n";
}

std::string post(const std::string& body, const std::string& auth) {
  return "POST /form HTTP/1.1\r\nHost: web.example.test\r\n" + auth + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Everything the gate let through and answered, fed in pieces of `step` bytes (0: all at once).
struct GateRun {
  std::string forward, reply;
  bool closed = false;
};
// Stops at the first close, so later pieces are not offered to a gate that has ended its
// connection.
GateRun feed(HttpGate& gate, const std::string& input, std::size_t step) {
  GateRun run;
  // A step of 0 would leave i where it is; the whole length makes it one call.
  if (step == 0) step = input.size();
  for (std::size_t i = 0; i < input.size() && !run.closed; i += step) {
    auto r = gate.feed(std::string_view(input).substr(i, step));
    run.forward += r.forward;
    run.reply += r.reply;
    run.closed = run.closed || r.close;
  }
  return run;
}

}  // namespace

// A request passes whole or not at all, whatever the pieces it arrives in: nothing of a refused
// request (or of one after it on the same connection) reaches the LAN service.
TEST(HttpGate, PassesOnlyRequestsWithThePassword) {
  const std::string right = basic("anyone:s3cret");
  struct Case {
    const char* name;
    std::string input;
    std::string forwarded;
    bool refused;
  };
  const std::string a = get("/a", right), b = post("x=1&y=2", right), bare = get("/secret", "");
  const std::vector<Case> cases = {
      {"right password", a, a, false},
      {"any user name", get("/", basic(":s3cret")), get("/", basic(":s3cret")), false},
      {"no credentials", bare, "", true},
      {"wrong password", get("/", basic("anyone:s3cre")), "", true},
      {"password as prefix", get("/", basic("anyone:s3cretX")), "", true},
      {"not basic", get("/", "Authorization: Bearer s3cret\r\n"), "", true},
      {"broken base64", get("/", "Authorization: Basic ###\r\n"), "", true},
      {"kept-alive second request checked again", a + bare, a, true},
      {"body then an unauthorised request", b + bare, b, true},
      {"two good requests", a + b, a + b, false},
      {"not http", "\x16\x03\x01 hello", "", true},
  };
  for (const auto& c : cases) {
    // With step 1 each header name, value and line end is split across calls, and with 7 a piece
    // can hold the end of one request and the start of the next.
    for (std::size_t step : {0, 1, 7}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      HttpGate gate("s3cret", [](bool r) { return r; });
      const GateRun run = feed(gate, c.input, step);
      EXPECT_EQ(run.forward, c.forwarded);
      EXPECT_EQ(run.closed, c.refused);
      // Input that is not HTTP must be refused with nothing forwarded, but no particular reply is
      // asked of it. The std::string makes this a comparison of text, not of pointers.
      if (c.refused && c.name != std::string("not http")) {
        EXPECT_NE(run.reply.find("HTTP/1.1 401 "), std::string::npos);
        EXPECT_NE(run.reply.find("WWW-Authenticate: Basic realm=\"Kavrix\"\r\n"), std::string::npos);
      }
      if (!c.refused) EXPECT_EQ(run.reply, "");
    }
  }
}

TEST(HttpGate, LimitedAddressGetsTheSameAnswerAsAWrongPassword) {
  // The password here is right, so the refusal comes from the callback alone; equal replies keep a
  // limited caller from learning that.
  HttpGate refusing("s3cret", [](bool) { return false; });
  const GateRun limited = feed(refusing, get("/", basic("u:s3cret")), 0);
  HttpGate wrong("s3cret", [](bool r) { return r; });
  const GateRun guessed = feed(wrong, get("/", basic("u:nope")), 0);
  EXPECT_EQ(limited.forward, "");
  EXPECT_EQ(limited.reply, guessed.reply);
}

TEST(HttpGate, OversizedHeadIsRefusedWithoutForwarding) {
  HttpGate gate("s3cret", [](bool r) { return r; });
  // The padding alone is kMaxHead bytes, so the head is over the limit although the password
  // behind it is right.
  const std::string head = "GET / HTTP/1.1\r\nX-Pad: " + std::string(HttpGate::kMaxHead, 'a') + "\r\n" +
                           basic("u:s3cret") + "\r\n";
  const GateRun run = feed(gate, head, 4096);
  EXPECT_EQ(run.forward, "");
  EXPECT_TRUE(run.closed);
  EXPECT_NE(run.reply.find(" 431 "), std::string::npos);
}

TEST(HttpGate, UpgradedConnectionPassesAfterAnAllowedRequest) {
  HttpGate gate("s3cret", [](bool r) { return r; });
  const std::string head = "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
                           basic("u:s3cret") + "\r\n";
  // A WebSocket text frame with a length of 5. It is not HTTP, so a gate still parsing requests
  // after the upgrade would refuse it.
  const std::string frames = "\x81\x05hello";
  const GateRun run = feed(gate, head + frames, 3);
  EXPECT_EQ(run.forward, head + frames);
  EXPECT_FALSE(run.closed);
}
