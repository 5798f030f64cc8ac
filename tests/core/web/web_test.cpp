/*
 * Runs the HTTP client and the file download against servers on the loopback address, so what was
 * sent and what came back can both be checked. A LocalHttp handler supplies the reply bytes,
 * including broken or unfinished ones, and requests() shows what arrived. Objects captured by a
 * handler or callback are declared before the server or Download that uses them, so they are
 * destroyed after it. Download tests call start(), then wait(), and then read the Recorder.
 */
#include "core/web/web.h"

#include "core/codec/codec.h"
#include "local_servers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <stop_token>
#include <thread>

using namespace kx::web;
using kx::testing::HttpReply;
using kx::testing::HttpRequest;
using kx::testing::LocalHttp;
using kx::testing::reply;

namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDir {
public:
  TempDir() {
    // current_test_info() is null outside a running test, so a TempDir must be made inside a test
    // body. The test's name in the path keeps tests apart.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("kx-web-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

}  // namespace

TEST(WithScheme, PrefixesHttpUnlessTheUrlHasAWebScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:8080/a?b=1", "http://127.0.0.1:8080/a?b=1"},
      {"http://h/", "http://h/"},
      {"HTTP://h/", "HTTP://h/"},
      {"hTtPs://h/", "hTtPs://h/"},
      {"httpx.example/", "http://httpx.example/"},
      {"ftp://h/", "http://ftp://h/"},
      {"", "http://"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(withScheme(in), out) << in;
}

TEST(HttpGet, ReturnsTheBodyBytesWhateverTheStatus) {
  // The length is given because the text holds a zero byte, at which the constructor would
  // otherwise stop after 4 of the 9 bytes.
  const std::string body("\x89PNG\0\xFF\x80 z", 9);
  for (int status : {200, 404, 500}) {
    LocalHttp server([&](const HttpRequest&) { return reply(status, body); });
    EXPECT_EQ(httpGet(server.base() + "/t.png"), body) << status;
    const Response r = request(Method::Get, server.base() + "/t.png");
    // ok says that a reply came, not that its status was a success.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, status);
    EXPECT_GE(r.statusAfter.count(), 0);
  }
}

TEST(HttpGet, SendsTheUserAgentAndDefaultHeaders) {
  LocalHttp server([](const HttpRequest&) { return reply(200, "ok"); });
  ASSERT_EQ(httpGet(server.base() + "/p?q=1"), "ok");
  const HttpRequest req = server.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/p?q=1");
  EXPECT_EQ(req.header("User-Agent"), "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.2)");
  EXPECT_EQ(req.values("Accept"), std::vector<std::string>{"*/*"});
  EXPECT_EQ(req.header("Accept-Language"), "zh-cn");
  EXPECT_EQ(req.header("Cache-Control"), "no-cache");
  EXPECT_TRUE(req.values("Content-Type").empty());
}

TEST(HttpGet, CallerHeadersReplaceTheDefaultsTheyName) {
  LocalHttp server([](const HttpRequest&) { return reply(200, "ok"); });
  RequestOptions options;
  // The name matches without regard to case: "accept" replaces the default "Accept", while X-Extra
  // is added beside the defaults.
  options.headers = {"accept: image/png", "X-Extra: 1"};
  ASSERT_EQ(httpGet(server.base() + "/", options), "ok");
  const HttpRequest req = server.requests().at(0);
  EXPECT_EQ(req.values("Accept"), std::vector<std::string>{"image/png"});
  EXPECT_EQ(req.header("X-Extra"), "1");
  EXPECT_EQ(req.header("Cache-Control"), "no-cache");
}

TEST(HttpGet, FollowsARedirect) {
  LocalHttp server([](const HttpRequest& req) {
    return req.target == "/old" ? reply(302, "", "Location: /new\r\n") : reply(200, "arrived");
  });
  const Response r = request(Method::Get, server.base() + "/old");
  EXPECT_EQ(r.body, "arrived");
  EXPECT_EQ(r.status, 200);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/new");
}

TEST(HttpGet, AUrlWithoutSchemeGoesOverPlainHttp) {
  LocalHttp server([](const HttpRequest&) { return reply(200, "plain"); });
  EXPECT_EQ(httpGet("127.0.0.1:" + std::to_string(server.port()) + "/x"), "plain");
  EXPECT_EQ(server.requests().at(0).target, "/x");
}

TEST(HttpGet, FailuresGiveEmptyBytes) {
  const int port = kx::testing::closedPort();
  const std::string closed = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(httpGet(closed), "");
  const Response r = request(Method::Get, closed);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 0);
  // -1 marks that no status ever came, as 0 is a valid delay.
  EXPECT_EQ(r.statusAfter.count(), -1);
  EXPECT_FALSE(r.error.empty());

  // An empty URL, a missing host, an unclosed bracket and a port above 65535 must fail quietly
  // too.
  for (const char* bad : {"", "http://", "http://[::1/", "127.0.0.1:99999/"}) EXPECT_EQ(httpGet(bad), "") << bad;
}

TEST(HttpGet, RetriesAConnectionDroppedWithoutReplyOnlyWhenAsked) {
  for (int retries : {0, 1}) {
    std::atomic<int> calls{0};
    // An empty HttpReply sends nothing, so the first connection just closes. With retries 0 that
    // is the end after 1 call; with 1 the second call answers. The counter is atomic because the
    // handler runs on the server's thread.
    LocalHttp server([&](const HttpRequest&) { return calls++ == 0 ? HttpReply{} : reply(200, "second"); });
    RequestOptions options;
    options.retries = retries;
    EXPECT_EQ(httpGet(server.base() + "/", options), retries ? "second" : "") << retries;
    EXPECT_EQ(calls.load(), retries + 1);
  }
}

TEST(HttpGet, ABodyOverTheLimitFails) {
  LocalHttp server([](const HttpRequest&) { return reply(200, std::string(100000, 'x')); });
  RequestOptions options;
  // 100000 bytes against a limit of 1000: the request fails and the body is dropped whole, not cut
  // to 1000.
  options.maxBodyBytes = 1000;
  const Response r = request(Method::Get, server.base() + "/", {}, options);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.error.empty());
}

TEST(HttpPost, SendsTheBodyAsGbkAndReturnsTheUtf8ReplyAsGbk) {
  const std::string replyText = R"({"result":"yes","data":"连接成功"})";
  LocalHttp server([&](const HttpRequest&) { return reply(200, replyText); });
  const std::string body = R"({"type":"get_console_info","备注":"端口映射"})";
  const std::string answer = httpPost(server.base() + "/", body);
  EXPECT_EQ(answer, kx::codec::utf8ToGbk(replyText));
  EXPECT_NE(answer, replyText);  // really converted

  const HttpRequest req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, kx::codec::utf8ToGbk(body));
  EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
  // LocalHttp sends no interim reply, so a client waiting for one after an Expect header would be
  // held up.
  EXPECT_TRUE(req.values("Expect").empty());
}

TEST(HttpPost, AnEmptyBodyIsStillAPost) {
  LocalHttp server([](const HttpRequest&) { return reply(200, "ok"); });
  EXPECT_EQ(httpPost(server.base() + "/", ""), "ok");
  EXPECT_EQ(server.requests().at(0).method, "POST");
  EXPECT_EQ(server.requests().at(0).header("Content-Length"), "0");
}

TEST(Request, StatusOnlyReturnsOnceTheStatusIsIn) {
  // The body never comes: a request that waited for it would fail on the stall limit.
  LocalHttp server([](const HttpRequest&) {
    // 7 of the promised 100000 bytes are sent, then the connection is held open.
    return HttpReply{"HTTP/1.1 503 Busy\r\nContent-Length: 100000\r\n\r\npartial", true};
  });
  RequestOptions options;
  options.statusOnly = true;
  const Response r = request(Method::Get, server.base() + "/", {}, options);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 503);
  EXPECT_GE(r.statusAfter.count(), 0);
}

TEST(Request, AStopRequestEndsATransferThatWouldOtherwiseWaitOutItsTimeOuts) {
  LocalHttp server([](const HttpRequest&) {
    return HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial", true};
  });
  std::stop_source stop;
  RequestOptions options;
  // The stop comes after 300 ms and the timeouts are 30 seconds, so finishing within 20 seconds
  // shows that the stop ended the transfer.
  options.timeouts = Timeouts::uniform(30000);
  options.stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const Response r = request(Method::Post, server.base() + "/", "{}", options);
  stopper.join();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.body.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Https, CertificatesAreCheckedUnlessTurnedOff) {
  kx::testing::SelfSignedTls tls;
  if (!tls.ok()) GTEST_SKIP() << "openssl s_server not available";
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";
  const Response checked = request(Method::Get, url);
  EXPECT_FALSE(checked.ok);
  EXPECT_EQ(checked.status, 0);

  RequestOptions options;
  options.verifyCertificates = false;
  const Response lenient = request(Method::Get, url, {}, options);
  EXPECT_TRUE(lenient.ok) << lenient.error;
  EXPECT_EQ(lenient.status, 200);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Collects what a Download reports. The callbacks run on another thread, hence the mutex; the
// tests read the results without it, but only after wait().
struct Recorder {
  std::mutex mutex;
  std::vector<std::int64_t> totals;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  int doneCalls = 0;
  bool ok = false;
  std::string error;
  std::promise<void> firstProgress;
  bool signalled = false;

  // The lambdas hold this, so the Recorder must outlive the Download. In order they take the total
  // size, the bytes so far with the total, and the outcome.
  Download::Callbacks callbacks() {
    return {
        [this](std::int64_t t) {
          std::lock_guard l(mutex);
          totals.push_back(t);
        },
        [this](std::int64_t d, std::int64_t t) {
          std::lock_guard l(mutex);
          progress.emplace_back(d, t);
          // A promise can be set once; a second set_value would throw.
          if (!signalled) {
            signalled = true;
            firstProgress.set_value();
          }
        },
        [this](bool o, const std::string& e) {
          std::lock_guard l(mutex);
          ++doneCalls;
          ok = o;
          error = e;
        },
    };
  }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 251 term breaks the 256-byte cycle of i * 7: byte 0 is 0, but byte 256 is (1792 + 1) &
  // 0xFF = 1. Neighbouring 256-byte blocks therefore differ, and a misplaced one shows up in the
  // comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

}  // namespace

TEST(Download, WritesTheFileAndReportsSizeAndProgress) {
  TempDir dir;
  const std::string body = pattern(700 * 1024);
  const std::pair<const char*, std::string> cases[] = {
      {"with length", reply(200, body).raw},
      {"close-delimited", "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + body},
  };
  for (const auto& [name, raw] : cases) {
    SCOPED_TRACE(name);
    LocalHttp server([&](const HttpRequest&) { return HttpReply{raw}; });
    const auto dest = dir.path() / "new_kavrix";
    // The previous case left its file here; removing it makes sure this round writes its own.
    std::filesystem::remove(dest);
    Recorder rec;
    Download d(server.base() + "/new_kavrix", dest, rec.callbacks());
    ASSERT_TRUE(d.start());
    // A second start is refused; the single done call below shows that it ran nothing.
    EXPECT_FALSE(d.start());
    d.wait();
    EXPECT_FALSE(d.running());
    EXPECT_EQ(rec.doneCalls, 1);
    EXPECT_TRUE(rec.ok) << rec.error;
    EXPECT_EQ(readFile(dest), body);
    EXPECT_FALSE(std::filesystem::exists(dest.string() + ".part"));
    // One total in both cases. Without Content-Length it can only come from the bytes received,
    // once the connection closes.
    EXPECT_EQ(rec.totals, std::vector<std::int64_t>{std::int64_t(body.size())});
    ASSERT_FALSE(rec.progress.empty());
    EXPECT_EQ(rec.progress.back().first, std::int64_t(body.size()));
    for (size_t i = 1; i < rec.progress.size(); ++i) EXPECT_GT(rec.progress[i].first, rec.progress[i - 1].first);
  }
}

TEST(Download, AFailedDownloadLeavesNoFileAndKeepsTheOldOne) {
  TempDir dir;
  LocalHttp server([](const HttpRequest& req) {
    if (req.target == "/missing") return reply(404, "not here");
    // 9 bytes of a promised 5000, then the connection closes, so the length must be checked to
    // notice the cut.
    return HttpReply{"HTTP/1.1 200 X\r\nContent-Length: 5000\r\nConnection: close\r\n\r\ncut short"};
  });
  const std::pair<const char*, std::string> cases[] = {
      {"404", server.base() + "/missing"},
      {"truncated body", server.base() + "/short"},
      {"closed port", "http://127.0.0.1:" + std::to_string(kx::testing::closedPort()) + "/"},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    const auto fresh = dir.path() / "fresh";
    const auto existing = dir.path() / "existing";
    std::ofstream(existing, std::ios::binary) << "old";
    for (const auto& dest : {fresh, existing}) {
      Recorder rec;
      Download d(url, dest, rec.callbacks());
      d.start();
      d.wait();
      EXPECT_EQ(rec.doneCalls, 1);
      EXPECT_FALSE(rec.ok);
      EXPECT_FALSE(rec.error.empty());
      EXPECT_FALSE(std::filesystem::exists(dest.string() + ".part"));
    }
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(readFile(existing), "old");
  }
}

TEST(Download, CancelStopsATransferInFlight) {
  TempDir dir;
  LocalHttp server([](const HttpRequest&) {
    // 4096 of 10000000 bytes arrive and the connection stays open, so the transfer cannot complete
    // before cancel() is called.
    return HttpReply{"HTTP/1.1 200 X\r\nContent-Length: 10000000\r\n\r\n" + std::string(4096, 'a'), true};
  });
  const auto dest = dir.path() / "big";
  Recorder rec;
  // The future is taken before start(), and waiting for it places the cancel after data has
  // arrived.
  auto first = rec.firstProgress.get_future();
  Download d(server.base() + "/", dest, rec.callbacks());
  d.start();
  first.wait();
  d.cancel();
  d.wait();
  EXPECT_EQ(rec.doneCalls, 1);
  EXPECT_FALSE(rec.ok);
  EXPECT_EQ(rec.error, "cancelled");
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_FALSE(std::filesystem::exists(dest.string() + ".part"));
}

TEST(Download, AnUnwritableDestinationFailsCleanly) {
  TempDir dir;
  LocalHttp server([](const HttpRequest&) { return reply(200, "data"); });
  Recorder rec;
  // The parent directories are missing and the download does not create them.
  Download d(server.base() + "/", dir.path() / "no" / "such" / "dir" / "f", rec.callbacks());
  d.start();
  d.wait();
  EXPECT_EQ(rec.doneCalls, 1);
  EXPECT_FALSE(rec.ok);
  EXPECT_NE(rec.error.find("cannot write"), std::string::npos);
}
