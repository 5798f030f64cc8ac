/*
 * Mails queued messages over SMTP from one worker thread. Callers only append to a bounded queue
 * under the mutex; the worker takes one mail at a time, builds and sends it with the lock
 * released, then marks its outbox row. A failed mail is not put back in the queue, and its row
 * stays unmarked. With no SMTP URL the thread never starts and sending does nothing.
 */
#include "service/terminal/mailer.h"

#include "core/codec/codec.h"
#include "service/db/store.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kx::service {

namespace {

// The offset survives between readPayload calls, so it must live until the transfer ends.
struct Payload {
  std::string data;
  std::size_t offset = 0;
};

// libcurl calls this until it returns 0, which ends the upload. With 100 bytes of data, offset 60
// and room for 64, it copies the last 40; the next call copies none.
std::size_t readPayload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* p = static_cast<Payload*>(user);
  const std::size_t n = std::min(size * count, p->data.size() - p->offset);
  std::memcpy(buffer, p->data.data() + p->offset, n);
  p->offset += n;
  return n;
}

// Addresses reach here validated; this only guards the header lines.
bool headerSafe(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

}  // namespace

Mailer::Mailer(SmtpSettings settings, std::filesystem::path database)
    : settings_(std::move(settings)), database_(std::move(database)) {
  // Started in the body, once the queue, mutex and condition variable that run() uses exist.
  if (enabled()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

// The jthread member joins after this body. A mail being sent is finished first, so shutdown can
// wait for the transfer timeout; mails still queued behind it are dropped.
Mailer::~Mailer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
  }
}

void Mailer::send(std::int64_t outboxId, std::string to, std::string subject, std::string body) {
  if (!enabled()) return;
  {
    std::lock_guard lk(mtx_);
    if (queue_.size() >= 1000) return;  // the outbox keeps it; an admin can resend by hand
    queue_.push_back({outboxId, std::move(to), std::move(subject), std::move(body)});
  }
  cv_.notify_one();
}

void Mailer::run(std::stop_token stop) {
  std::unique_ptr<db::Store> store;
  while (!stop.stop_requested()) {
    Mail mail;
    {
      std::unique_lock lk(mtx_);
      // False means stop was requested with nothing queued. If mail is waiting at that moment, one
      // more is delivered before the loop ends.
      if (!cv_.wait(lk, stop, [&] { return !queue_.empty(); })) return;
      mail = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!deliver(mail)) continue;
    try {
      // Opened on this thread at the first delivered mail. If opening throws, the pointer stays
      // null and the next delivered mail tries again.
      if (!store) store = std::make_unique<db::Store>(database_);
      store->markMailed(mail.outboxId);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "邮件状态写入失败：%s\n", e.what());
    }
  }
}

bool Mailer::deliver(const Mail& m) {
  if (!headerSafe(m.to) || !headerSafe(settings_.from) || !headerSafe(m.subject)) return false;
  Payload payload;
  // Subject and body travel as Base64, so UTF-8 text reaches the server as plain ASCII.
  payload.data = "To: <" + m.to + ">\r\nFrom: <" + settings_.from + ">\r\nSubject: =?UTF-8?B?" +
                 codec::base64Encode(m.subject) +
                 "?=\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\n" +
                 codec::base64Encode(m.body) + "\r\n";
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + m.to + ">").c_str());
  const std::string from = "<" + settings_.from + ">";
  curl_easy_setopt(curl, CURLOPT_URL, settings_.url.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  // libcurl does not copy this list; it may be freed only after the transfer.
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readPayload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &payload);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  // A server that logs us in must never see the password in clear: without STARTTLS the mail
  // fails. A relay without credentials has nothing to leak and may stay plain.
  const bool logsIn = !settings_.user.empty();
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(logsIn ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a threaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (logsIn) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.user.c_str());
    if (const char* pw = std::getenv("KAVRIX_SMTP_PASSWORD")) curl_easy_setopt(curl, CURLOPT_PASSWORD, pw);
  }
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_USE_SSL_FAILED)
    std::fprintf(stderr, "邮件发送失败（%s）：邮件服务器不支持 TLS，为保护 SMTP 密码已放弃发送\n", m.to.c_str());
  else if (rc != CURLE_OK)
    std::fprintf(stderr, "邮件发送失败（%s）：%s\n", m.to.c_str(), curl_easy_strerror(rc));
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK;
}

}  // namespace kx::service
