// Codes leave by SMTP when a mail server is configured.
#include "harness.h"

#include "core/codec/codec.h"
#include "service/db/store.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

namespace kx::service::test {
namespace {

// Just enough of an SMTP server (RFC 5321) for one message, without STARTTLS: returns what the
// client sent, up to QUIT or until the client hangs up.
std::string serveOneMail(asio::ip::tcp::acceptor& acceptor) {
  asio::ip::tcp::socket sock(acceptor.get_executor());
  acceptor.accept(sock);
  // Kept outside readLine because read_until may take in more than one line; the surplus must
  // still be there for the next call.
  asio::streambuf buf;
  std::string transcript;
  auto say = [&](const std::string& line) { asio::write(sock, asio::buffer(line + "\r\n")); };
  auto readLine = [&] {
    asio::read_until(sock, buf, "\r\n");
    std::istream in(&buf);
    std::string line;
    std::getline(in, line);
    // getline removes the line feed but leaves the carriage return of SMTP's line ending.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  say("220 test ESMTP");
  for (;;) {
    std::string line;
    try {
      line = readLine();
    } catch (const std::exception&) {
      // A hang-up between commands is a normal end: a client that declines to go on may just
      // leave, and what it sent so far is the result.
      return transcript;
    }
    transcript += line + "\n";
    // The dash after the first 250 says that another line follows. Login is offered although the
    // link is plain, so a client that holds credentials has the chance to send them, which the
    // password test relies on.
    if (line.rfind("EHLO", 0) == 0 || line.rfind("HELO", 0) == 0) say("250-test\r\n250 AUTH PLAIN LOGIN");
    else if (line.rfind("STARTTLS", 0) == 0) say("454 TLS not available");
    else if (line.rfind("DATA", 0) == 0) {
      say("354 go on");
      // The message ends at a line holding a single dot, which is not recorded. A hang-up here is
      // outside the try, so it surfaces as an exception from the future's get().
      for (std::string d = readLine(); d != "."; d = readLine()) transcript += d + "\n";
      say("250 queued");
    } else if (line.rfind("QUIT", 0) == 0) {
      say("221 bye");
      return transcript;
    } else say("250 ok");
  }
}

// What one run shows: the lines the client sent, without the server's replies, and whether the
// outbox row was marked as mailed.
struct MailRun {
  std::string transcript;
  bool mailed = false;
};

/// Asks the service for a register code with a fake SMTP server on host; waits for the server's
/// conversation to end and for the outbox row to be marked (or a generous while when it is not).
MailRun mailOneCode(const std::string& host, const std::string& smtpUser) {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor listens from here on, so a connection made before
  // the thread reaches accept waits in the queue and is not lost.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address(host), 0});
  auto smtp = std::async(std::launch::async, [&] { return serveOneMail(acceptor); });
  ServiceDir dir(host);
  ServiceConfig config = dir.config;
  // The copy takes system-chosen ports, so the link must ask server.port() for the real one
  // instead of reading the config.
  config.port = 0;
  config.httpPort = 0;
  config.smtpUrl = "smtp://" + host + ":" + std::to_string(acceptor.local_endpoint().port());
  config.smtpFrom = "noreply@kavrix.test";
  config.smtpUser = smtpUser;
  MailRun run;
  {
    TerminalServer server(config);
    std::string error;
    // Failures are thrown because the fatal gtest assertions work only in functions that return
    // void; gtest reports the exception as a failed test.
    if (!server.start(error)) throw std::runtime_error(error);
    ClientLink link;
    if (!link.connect(host, server.port()) || !link.handshake(config)) throw std::runtime_error("no link");
    link.request(Json{{"type", "get_email_code"}, {"email", "ivy@example.com"}, {"using", "register"}});
    if (!link.next("get_email_code")) throw std::runtime_error("no reply");
    // The reply to the client does not show that the mail has left, so the end of the SMTP
    // conversation is awaited separately.
    if (smtp.wait_for(40s) != std::future_status::ready) throw std::runtime_error("SMTP conversation did not end");
    run.transcript = smtp.get();
    db::Store store(dir.dir / db::kDatabaseFileName);
    // The mark may be written after the conversation ends, so it is polled for up to 20 × 100 ms,
    // about 2 s. The directory is fresh and one code was requested, so the front row is that code.
    // For a refused mail the loop runs out and mailed stays false.
    for (int i = 0; i < 20 && !run.mailed; ++i) {
      run.mailed = !store.outbox().empty() && store.outbox().front().mailed;
      if (!run.mailed) std::this_thread::sleep_for(100ms);
    }
  }
  return run;
}

TEST(Mail, APasswordNeverGoesToAServerWithoutTls) {
  ::setenv("KAVRIX_SMTP_PASSWORD", "smtp-secret-9", 1);
  const MailRun withLogin = mailOneCode("127.0.0.132", "mailer@kavrix.test");
  ::unsetenv("KAVRIX_SMTP_PASSWORD");
  EXPECT_FALSE(withLogin.mailed);
  // The transcript holds only the client's lines, so the server's own offer of AUTH cannot match
  // here.
  EXPECT_EQ(withLogin.transcript.find("AUTH"), std::string::npos) << withLogin.transcript;
  EXPECT_EQ(withLogin.transcript.find("DATA"), std::string::npos) << withLogin.transcript;
  // This finds the password encoded by itself, as AUTH LOGIN sends it. AUTH PLAIN encodes it
  // together with the user name, and that case is caught by the search for AUTH above.
  EXPECT_EQ(withLogin.transcript.find(codec::base64Encode("smtp-secret-9")), std::string::npos) << withLogin.transcript;

  // Without credentials there is nothing to protect: a plain relay still gets the mail.
  const MailRun relay = mailOneCode("127.0.0.133", "");
  // The same server and message with an empty user: the missing TLS alone does not stop delivery,
  // only its combination with a login does.
  EXPECT_TRUE(relay.mailed) << relay.transcript;
}

TEST(Mail, CodeIsMailedAndMarkedInTheOutbox) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.131"), 0});
  auto smtp = std::async(std::launch::async, [&] { return serveOneMail(acceptor); });

  ServiceDir dir("127.0.0.131");
  ServiceConfig config = dir.config;
  config.port = 0;
  config.smtpUrl = "smtp://127.0.0.131:" + std::to_string(acceptor.local_endpoint().port());
  config.smtpFrom = "noreply@kavrix.test";
  TerminalServer server(config);
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  ClientLink link;
  ASSERT_TRUE(link.connect("127.0.0.131", server.port()));
  ASSERT_TRUE(link.handshake(config));
  // request() reports only that the message was sent; the service's answer is awaited on the next
  // line.
  ASSERT_TRUE(link.request(Json{{"type", "get_email_code"}, {"email", "ivy@example.com"}, {"using", "register"}}));
  ASSERT_TRUE(link.next("get_email_code"));

  ASSERT_EQ(smtp.wait_for(10s), std::future_status::ready);
  const std::string transcript = smtp.get();
  EXPECT_NE(transcript.find("MAIL FROM:<noreply@kavrix.test>"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("RCPT TO:<ivy@example.com>"), std::string::npos) << transcript;

  db::Store store(dir.dir / db::kDatabaseFileName);
  std::string code;
  bool mailed = false;
  for (int i = 0; i < 50 && !mailed; ++i) {
    const auto entries = store.outbox();
    ASSERT_FALSE(entries.empty());
    // The code is read from the outbox because the client is not the one to learn it; the mail
    // body is compared with it below.
    code = entries.front().code;
    mailed = entries.front().mailed;
    if (!mailed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(mailed);
  // The body is Base64 of UTF-8 text that holds the code.
  const auto bodyStart = transcript.find("\n\n");
  ASSERT_NE(bodyStart, std::string::npos);
  // The transcript ends each line with a bare line feed, so the first empty line, which closes the
  // headers, shows as two in a row. The text from there to the next line feed is the first Base64
  // line, and the code must already be in it.
  const std::string b64 = transcript.substr(bodyStart + 2, transcript.find('\n', bodyStart + 2) - bodyStart - 2);
  const auto body = codec::base64Decode(b64);
  ASSERT_TRUE(body);
  EXPECT_NE(body->find(code), std::string::npos);
}

}  // namespace
}  // namespace kx::service::test
