#pragma once
// Sends the outbox's codes by SMTP (libcurl) on a thread of its own, so a slow mail server never
// holds up the terminal server. Without an SMTP URL nothing is mailed; the outbox still lists
// every code for the admin command.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace kx::service {

struct SmtpSettings {
  std::string url;   ///< smtp://host:port or smtps://host:port; empty = no mail
  std::string from;  ///< envelope and header sender
  std::string user;  ///< login name; the password comes from KAVRIX_SMTP_PASSWORD
};

class Mailer {
public:
  Mailer(SmtpSettings settings, std::filesystem::path database);
  ~Mailer();
  bool enabled() const { return !settings_.url.empty(); }
  /// Queues one mail; marks its outbox row once the server accepted it.
  void send(std::int64_t outboxId, std::string to, std::string subject, std::string body);

private:
  struct Mail {
    std::int64_t outboxId;
    std::string to, subject, body;
  };
  void run(std::stop_token stop);
  bool deliver(const Mail& mail);

  SmtpSettings settings_;
  std::filesystem::path database_;
  std::mutex mtx_;
  std::condition_variable_any cv_;
  std::deque<Mail> queue_;
  std::jthread thread_;
};

}  // namespace kx::service
