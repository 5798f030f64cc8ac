/*
 * Checks the latency probe against peers on loopback: a TCP listener, a UDP echo thread, an HTTP
 * server and a TLS server. The probe answers with text, digits for a measured time or "-1" for no
 * answer, and the tests accept any number because the time varies. Failures are provoked with
 * closed ports, invalid ports, silent peers and replies in the wrong protocol. The ICMP tests
 * first find out whether this process may open ICMP sockets and set their expectation by that.
 */
#include "core/probe/probe.h"

#include "../web/local_servers.h"

#include <gtest/gtest.h>

using namespace kx::probe;
using kx::testing::bindLoopback;
using kx::testing::closedPort;
using kx::testing::HttpRequest;
using kx::testing::LocalHttp;

namespace {

// "0" and "15" pass, "" and "-1" do not: the minus sign alone keeps a failure from looking like a
// latency.
bool isLatency(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

Options with(Kind kind, int timeoutMs = 0) {
  Options o;
  o.kind = kind;
  o.timeoutMs = timeoutMs;
  return o;
}

// Echoes every datagram back to its sender and keeps the last one it saw.
class UdpEcho {
public:
  // The socket is bound before the thread starts, because the thread reads fd_ at once. With
  // answer false the peer records datagrams but stays silent.
  explicit UdpEcho(bool answer) : answer_(answer) {
    fd_ = bindLoopback(SOCK_DGRAM, false, port_);
    thread_ = std::thread([this] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;  // shut down
        // Exactly these five bytes end the loop. They are checked before last_ is written, so
        // last() does not show them.
        if (std::string(buf, n) == "\x01stop") return;
        {
          // The payload is stored before the echo goes out, so a test that already has its answer
          // finds that payload in last(). The lock is released before sending.
          std::lock_guard l(mutex_);
          last_.assign(buf, n);
        }
        if (answer_) ::sendto(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  // The thread blocks in recvfrom without a timeout, so a datagram from a temporary socket wakes
  // it. The join must come before fd_ is closed, or the thread could read from a closed or reused
  // descriptor.
  ~UdpEcho() {
    int p = 0;
    int s = bindLoopback(SOCK_DGRAM, false, p);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(s, "\x01stop", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(s);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string last() {
    std::lock_guard l(mutex_);
    return last_;
  }

private:
  bool answer_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string last_;
  std::thread thread_;
};

// On Linux datagram ICMP sockets depend on a group setting and raw ones on a privilege, so either
// kind is enough. Nothing is sent; opening the socket is the test.
bool icmpAllowed() {
  for (int type : {SOCK_DGRAM, SOCK_RAW}) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

}  // namespace

TEST(Resolve, GivesAnIpv4AddressOrNothing) {
  EXPECT_EQ(resolveIpv4("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(resolveIpv4("localhost"), "127.0.0.1");
  EXPECT_EQ(resolveIpv4("0.0.0.0"), "");
  EXPECT_EQ(resolveIpv4(""), "");
  EXPECT_EQ(resolveIpv4(std::string_view("127.0.0.1\0x", 11)), "");
}

TEST(TcpConnect, AListenerAnswersAndAClosedPortDoesNot) {
  int port = 0;
  // Nobody calls accept on this listener. The kernel completes the handshake from the backlog,
  // which is all a connect probe needs.
  const int listener = bindLoopback(SOCK_STREAM, true, port);
  ASSERT_GE(listener, 0);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    EXPECT_TRUE(isLatency(latencyTest(host, port, with(Kind::Tcp)))) << host;
    EXPECT_TRUE(isLatency(latencyTest(host, port, with(Kind::Tcp, 1000)))) << host;
  }
  ::close(listener);

  const int closed = closedPort();
  // Ports out of range must be refused, not cut to 16 bits: 70000 would become 4464 and -5 would
  // become 65531, both valid ports.
  const struct {
    const char* host;
    int port;
  } failures[] = {{"127.0.0.1", closed}, {"127.0.0.1", 0}, {"127.0.0.1", 70000}, {"127.0.0.1", -5},
                  {"", closed},          {"0.0.0.0", closed}};
  for (auto f : failures) EXPECT_EQ(latencyTest(f.host, f.port, with(Kind::Tcp)), "-1") << f.host << ':' << f.port;
}

TEST(UdpHeartbeat, AnEchoedDatagramIsAnAnswer) {
  UdpEcho echo(true);
  Options o;
  o.udp = true;
  o.udpPayload = "0a1b2c3d4e5f";
  EXPECT_TRUE(isLatency(latencyTest("127.0.0.1", echo.port(), o)));
  EXPECT_EQ(echo.last(), o.udpPayload);
}

TEST(UdpHeartbeat, SilenceOrAClosedPortIsNoAnswer) {
  UdpEcho silent(false);
  Options o;
  o.udp = true;
  o.udpPayload = "ping";
  o.timeoutMs = 1;  // waits 1 + 500 ms
  EXPECT_EQ(latencyTest("127.0.0.1", silent.port(), o), "-1");
  // The datagram did arrive, so the "-1" above comes from the missing reply and not from a failed
  // send.
  EXPECT_EQ(silent.last(), "ping");

  int port = 0;
  ::close(bindLoopback(SOCK_DGRAM, false, port));
  EXPECT_EQ(latencyTest("127.0.0.1", port, o), "-1");
}

TEST(Http, AnyStatusIsAnAnswer) {
  for (int status : {200, 404, 500}) {
    LocalHttp server([&](const HttpRequest&) { return kx::testing::reply(status, "body"); });
    Options o;
    o.http = true;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // The port argument is 0 because in HTTP mode the port comes from the host text.
    EXPECT_TRUE(isLatency(latencyTest(host, 0, o))) << status;
    const HttpRequest req = server.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.header("Kavrix_Ping"), "True");
  }
}

TEST(Http, NoStatusIsNoAnswer) {
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
  for (bool https : {false, true}) {
    Options o;
    o.http = !https;
    o.https = https;
    EXPECT_EQ(latencyTest(closed, 80, o), "-1") << https;
  }
  // The HTTPS flag really speaks TLS: a plain HTTP answer to the handshake is no status.
  int port = 0;
  const int listener = bindLoopback(SOCK_STREAM, true, port);
  ASSERT_GE(listener, 0);
  // Takes one connection and sends a plain 200 without reading the TLS hello. MSG_NOSIGNAL keeps a
  // probe that has already hung up from raising SIGPIPE. The join has to follow the probe, since
  // accept blocks until it connects.
  std::thread plain([listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    const std::string answer = kx::testing::reply(200, "x").raw;
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  Options o;
  o.https = true;
  EXPECT_EQ(latencyTest("127.0.0.1:" + std::to_string(port), 0, o), "-1");
  plain.join();
  ::close(listener);
}

TEST(Http, HttpsAcceptsACertificateForAnotherName) {
  kx::testing::SelfSignedTls tls;
  if (!tls.ok()) GTEST_SKIP() << "openssl s_server not available";
  Options o;
  o.https = true;
  o.http = true;  // https wins
  // The certificate is self-signed, so a number comes back only if the probe does not insist on a
  // certificate it can verify.
  EXPECT_TRUE(isLatency(latencyTest("127.0.0.1:" + std::to_string(tls.port()), 0, o)));
}

TEST(Icmp, LoopbackEchoesWhenTheSystemAllowsIcmpSockets) {
  const std::string expected = icmpAllowed() ? "number" : "-1";
  const std::string got = latencyTest("127.0.0.1", 0, with(Kind::Icmp, 1000));
  // Digits are folded into one word, while other text is kept, so a failure message shows what
  // really came back.
  EXPECT_EQ(isLatency(got) ? "number" : got, expected);
  EXPECT_EQ(latencyTest("", 0, with(Kind::Icmp)), "-1");
}

TEST(DefaultKind, AnswersByEchoOrElseByConnect) {
  int port = 0;
  const int listener = bindLoopback(SOCK_STREAM, true, port);
  ASSERT_GE(listener, 0);
  // Kinds other than 1 and 2 behave as kind 0.
  for (int kind : {0, 7, -1}) {
    // The listener answers by connect wherever ICMP gets no echo, so this part needs no look at
    // icmpAllowed.
    EXPECT_TRUE(isLatency(latencyTest("127.0.0.1", port, with(static_cast<Kind>(kind))))) << kind;
  }
  ::close(listener);
  // Nothing answers TCP; the result is only a number when ICMP itself got an echo.
  const std::string got = latencyTest("127.0.0.1", closedPort(), with(Kind::IcmpThenTcp));
  EXPECT_EQ(got == "-1" ? "no answer" : isLatency(got) ? "number" : got, icmpAllowed() ? "number" : "no answer");
}
