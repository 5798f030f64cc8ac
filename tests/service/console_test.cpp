// The console's request reader, its connection log bounds and its paging, without sockets.
#include "core/json/json.h"
#include "service/edge/console_api.h"

#include <gtest/gtest.h>

namespace kx::service::test {
namespace {

using json::Json;
using json::str;
using State = ConsoleRequestReader::State;

// Feeds each request once whole and once byte by byte, since the verdict must not depend on how
// reads cut the stream. The first case also writes its length header in lowercase, as header names
// match in any case.
TEST(ConsoleRequest, OnePostWithABoundedBodyIsRead) {
  const std::string body = R"({"type":"get_console_info"})";
  const std::string len = std::to_string(body.size());
  struct Case {
    const char* what;
    std::string bytes;
    State expected;
  };
  // Several cases must fail early. The oversized length is refused with no body sent, and the long
  // head is refused by size alone because its blank line never comes. Chunked encoding is refused
  // even with a length beside it.
  const Case cases[] = {
      {"the client's post", "POST / HTTP/1.1\r\nContent-Type: x\r\ncontent-length: " + len + "\r\n\r\n" + body, State::Done},
      {"HTTP/1.0", "POST / HTTP/1.0\r\nContent-Length: " + len + "\r\n\r\n" + body, State::Done},
      {"head only", "POST / HTTP/1.1\r\nContent-Length: " + len + "\r\n\r\n", State::NeedMore},
      {"a GET", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", State::Bad},
      {"no length", "POST / HTTP/1.1\r\n\r\n" + body, State::Bad},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}", State::Bad},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", State::Bad},
      {"a length over the bound", "POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", State::Bad},
      {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", State::Bad},
      {"a second request after the body", "POST / HTTP/1.1\r\nContent-Length: " + len + "\r\n\r\n" + body + "GET /", State::Done},
      {"a header without colon", "POST / HTTP/1.1\r\nbroken\r\nContent-Length: 2\r\n\r\n{}", State::Bad},
      {"a head over the bound", "POST / HTTP/1.1\r\nX: " + std::string(5000, 'a'), State::Bad},
  };
  for (const Case& c : cases) {
    ConsoleRequestReader whole;
    EXPECT_EQ(whole.feed(c.bytes), c.expected) << c.what;
    ConsoleRequestReader bytewise;
    State last = State::NeedMore;
    // Feeding goes on after a verdict, so Done and Bad must hold. In the case with a second
    // request, Done is reached at the body's last byte, and the five bytes of "GET /" that follow
    // must change neither the state nor the body.
    for (char ch : c.bytes) last = bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(last, c.expected) << c.what << " (byte by byte)";
    if (c.expected == State::Done) EXPECT_EQ(bytewise.body(), body) << c.what;
  }
}

TEST(ConsoleLog, KeepsThePeriodAskedForWithinItsBounds) {
  ConsoleLog log;
  const std::time_t now = 2'000'000'000;
  log.add(now - 3600, "an hour ago");
  log.add(now - 600, "ten minutes ago");
  log.add(now - 60, "a minute ago");
  EXPECT_EQ(log.since(now, 5), "a minute ago\r\n");
  EXPECT_EQ(log.since(now, 30), "ten minutes ago\r\na minute ago\r\n");
  EXPECT_EQ(log.since(now, 1440), "an hour ago\r\nten minutes ago\r\na minute ago\r\n");
  // A day later the old lines are gone; a flood keeps only the newest lines within the bounds.
  EXPECT_EQ(log.since(now + 2 * 86400, 1440), "");
  for (std::size_t i = 0; i < ConsoleLog::kMaxLines * 3; ++i) log.add(now, std::string(300, 'x') + std::to_string(i));
  const std::string kept = log.since(now, 5);
  // kMaxBytes is allowed to leave out the line ends, so the check adds two bytes a line for
  // "\r\n".
  EXPECT_LE(kept.size(), ConsoleLog::kMaxBytes + ConsoleLog::kMaxLines * 2);
  // The highest number belongs to the line added last, so pruning has to take lines from the old
  // end.
  EXPECT_NE(kept.find(std::to_string(ConsoleLog::kMaxLines * 3 - 1)), std::string::npos);
}

TEST(ConsoleLog, AWithdrawnLineIsLeftOutWhileTheOthersKeepTheirPlace) {
  ConsoleLog log;
  const std::time_t now = 2'000'000'000;
  log.add(now - 10, "a");
  const auto b = log.add(now - 9, "b");
  log.add(now - 8, "c");
  log.withdraw(b);
  log.withdraw(b + 100);  // never added: nothing happens
  EXPECT_EQ(log.since(now, 5), "a\r\nc\r\n");
  // A number whose line was pruned long ago takes nothing else with it.
  for (std::size_t i = 0; i < ConsoleLog::kMaxLines; ++i) log.add(now, "x");
  const auto last = log.add(now, "last");
  // The flood has pushed this number's line out. If numbers were used as plain positions, this
  // would remove one of the x lines, and the size below would be three bytes short.
  log.withdraw(b);
  log.withdraw(last);
  const std::string kept = log.since(now, 5);
  EXPECT_EQ(kept.find("last"), std::string::npos);
  // The log is full at kMaxLines lines and loses only "last". Each line left is "x\r\n", three
  // bytes.
  EXPECT_EQ(kept.size(), 3 * (ConsoleLog::kMaxLines - 1)) << "every other line stays";
}

// Grants every access and hands out connections from the highest ID down, so the ascending order
// the test expects can only come from consoleAnswer.
struct FakeBackend : ConsoleBackend {
  std::size_t count = 0;
  Access access(std::int64_t, std::string_view) override { return Access::Ok; }
  ConsoleFigures figures(std::int64_t) override { return {}; }
  std::string log(std::int64_t, int) override { return {}; }
  void charge(std::int64_t, std::uint64_t) override {}
  std::vector<ConsoleConnection> connections(std::int64_t) override {
    std::vector<ConsoleConnection> out;
    for (std::size_t i = count; i > 0; --i) out.push_back({static_cast<std::uint32_t>(i), "1.2.3.4", "未知", "未知", 0, 0, 0});
    return out;
  }
  bool disconnect(std::int64_t, std::uint32_t, bool) override { return true; }
};

// With 25 connections there are three pages, and the third holds IDs 21 to 25. Page "9" is pulled
// back to the last page and "x" counts as the first. Exactly 20 make two pages with no empty
// third, and none at all give page 0 of 0.
TEST(ConsoleAnswer, ConnectionsComeTenAPageInIdOrder) {
  struct Case {
    std::size_t connections;
    std::string page;
    std::string expectPage, allPages, num, firstCid;
  };
  const Case cases[] = {
      {0, "1", "0", "0", "0", ""},     {3, "1", "1", "1", "3", "1"},   {25, "1", "1", "3", "10", "1"},
      {25, "3", "3", "3", "5", "21"},  {25, "9", "3", "3", "5", "21"}, {25, "x", "1", "3", "10", "1"},
      {20, "2", "2", "2", "10", "11"},
  };
  for (const Case& c : cases) {
    FakeBackend backend;
    backend.count = c.connections;
    const auto reply = json::parse(consoleAnswer(
        backend, json::write(Json{{"type", "get_console_coninfo"}, {"token", "t"}, {"nat_id", "5"}, {"page", c.page}})));
    ASSERT_TRUE(reply);
    ASSERT_EQ(str(*reply, "result"), "yes");
    // The data field is itself JSON text inside the reply, so it needs a second parse.
    const auto data = json::parse(str(*reply, "data"));
    ASSERT_TRUE(data);
    const std::string what = std::to_string(c.connections) + " connections, page " + c.page;
    EXPECT_EQ(str(*data, "page"), c.expectPage) << what;
    EXPECT_EQ(str(*data, "allpage"), c.allPages) << what;
    EXPECT_EQ(str(*data, "num"), c.num) << what;
    // Field numbers restart on every page: on page three, cid_1 holds ID 21. With no connections
    // the field reads as empty.
    EXPECT_EQ(str(*data, "cid_1"), c.firstCid) << what;
    EXPECT_FALSE(data->contains("cid_11")) << what;
  }
}

}  // namespace
}  // namespace kx::service::test
