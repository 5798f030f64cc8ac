/*
 * Holds the server end of TLS for a room's domain: one class turns a certificate and key on disk
 * into a cached OpenSSL context, the other runs a single connection over two memory buffers and
 * owns no socket. A caller asks get() for a context, builds a session on it, then feeds received
 * bytes to fromOutside() and plaintext to toOutside(). Both can leave records in the output
 * buffer, handshake replies included, so takeOutput() has to be called after them, and after
 * shutdown() too. The cache is shared under a mutex; a session has no lock of its own.
 */
#include "tunnel/tls_terminator.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

namespace kx::tunnel {

namespace fs = std::filesystem;

namespace {

// The domain becomes a path: only host-name characters, so a pushed value cannot leave ssl/.
bool plainDomain(const std::string& d) {
  // 253 characters is the longest a DNS name can be as text. Refusing a leading dot and ".." rules
  // out "." and ".." as folder names, and the loop below rules out slashes, so "a.b-c" passes
  // while "a..b" and "a/b" do not.
  if (d.empty() || d.size() > 253 || d.front() == '.' || d.find("..") != std::string::npos) return false;
  for (unsigned char c : d)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

// Takes the oldest entry of this thread's error queue and drops the rest, so a later failure
// cannot report a stale one. Empty when nothing was queued.
std::string lastSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return {};
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

CertStore::CertStore(fs::path runDir) : runDir_(std::move(runDir)) {}

std::string CertStore::certFile(const std::string& domain) { return "ssl/" + domain + "/" + domain + ".pem"; }
std::string CertStore::keyFile(const std::string& domain) { return "ssl/" + domain + "/" + domain + ".key"; }

// A failed load is cached as well: the same times and sizes give back the stored problem. A
// missing file sets an error code, which defeats the match, so it is looked for again on the next
// call.
CertStore::Loaded CertStore::get(const std::string& domain) {
  if (!plainDomain(domain)) return {nullptr, "域名无效，无法查找证书"};
  const std::string certRel = certFile(domain), keyRel = keyFile(domain);
  const fs::path cert = runDir_ / certRel, key = runDir_ / keyRel;
  std::error_code ec1, ec2, ec3, ec4;
  // Times and sizes are taken before the files are read. A file replaced in between is stored
  // under its older stamp, so the next call sees a difference and loads again.
  const auto certTime = fs::last_write_time(cert, ec1);
  const auto keyTime = fs::last_write_time(key, ec2);
  const auto certSize = fs::file_size(cert, ec3);
  const auto keySize = fs::file_size(key, ec4);

  std::lock_guard lock(mtx_);
  Entry& e = entries_[domain];
  if (e.seen && !ec1 && !ec2 && !ec3 && !ec4 && e.certTime == certTime && e.keyTime == keyTime &&
      e.certSize == certSize && e.keySize == keySize)
    return e.loaded;
  e.seen = true;
  e.certTime = certTime, e.keyTime = keyTime, e.certSize = certSize, e.keySize = keySize;
  // Sessions already running keep the old context through their own shared_ptr; only new ones get
  // the reloaded certificate.
  e.loaded = {};
  if (ec1 || ec3) {
    e.loaded.problem = "证书缺失：" + certRel;
    return e.loaded;
  }
  if (ec2 || ec4) {
    e.loaded.problem = "私钥缺失：" + keyRel;
    return e.loaded;
  }
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) {
    e.loaded.problem = "无法创建 TLS 环境";
    return e.loaded;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    e.loaded.problem = "证书无效：" + certRel + "（" + lastSslError() + "）";
    return e.loaded;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    e.loaded.problem = "私钥无效：" + keyRel + "（" + lastSslError() + "）";
    return e.loaded;
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    e.loaded.problem = "私钥与证书不匹配：" + keyRel;
    return e.loaded;
  }
  e.loaded.context = std::move(ctx);
  return e.loaded;
}

TlsSession::TlsSession(std::shared_ptr<SSL_CTX> context) : context_(std::move(context)) {
  ssl_ = SSL_new(context_.get());
  if (!ssl_) return;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // Reads of an empty memory BIO mean "more later", not end of file.
  BIO_set_mem_eof_return(in, -1);
  BIO_set_mem_eof_return(out, -1);
  // The session now owns both BIOs, and SSL_free releases them with it.
  SSL_set_bio(ssl_, in, out);
  // With the accept role set, SSL_read carries out the handshake by itself, so there is no
  // separate accept step.
  SSL_set_accept_state(ssl_);
}

TlsSession::~TlsSession() {
  if (ssl_) SSL_free(ssl_);
}

bool TlsSession::fromOutside(std::string_view records, std::string& plain) {
  if (!ssl_) return false;
  if (!records.empty() && BIO_write(SSL_get_rbio(ssl_), records.data(), static_cast<int>(records.size())) <= 0)
    return false;
  char buf[16 * 1024];
  // One chunk may complete several records or none, so reading goes on until OpenSSL asks for more
  // input.
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      plain.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // The first point at which the handshake is known to be done, so the bytes kept by
      // toOutside() leave here. The exchange empties early_ first, so they are sent once.
      if (!early_.empty() && SSL_is_init_finished(ssl_)) return toOutside(std::exchange(early_, {}));
      return true;
    }
    // close_notify is an orderly end: plaintext read before it is already in plain, and the call
    // succeeds.
    if (err == SSL_ERROR_ZERO_RETURN) {
      peerClosed_ = true;
      return true;
    }
    error_ = lastSslError();
    if (error_.empty()) error_ = "TLS 错误 " + std::to_string(err);
    return false;
  }
}

bool TlsSession::toOutside(std::string_view plain) {
  if (!ssl_) return false;
  if (!SSL_is_init_finished(ssl_)) {
    // A LAN service that speaks first waits for the handshake; its bytes are kept till then.
    early_.append(plain);
    return true;
  }
  // Each write takes at most 1 MiB, which keeps the length within an int: 2.5 MiB goes out as 1, 1
  // and 0.5.
  while (!plain.empty()) {
    ERR_clear_error();
    // The output BIO grows as needed, so a write completes unless the session failed.
    const int n = SSL_write(ssl_, plain.data(), static_cast<int>(std::min<std::size_t>(plain.size(), 1 << 20)));
    if (n <= 0) {
      error_ = lastSslError();
      return false;
    }
    plain.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Only queues the alert for takeOutput() and does not wait for the other side's answer. Before the
// handshake is done it does nothing.
void TlsSession::shutdown() {
  if (ssl_ && SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
}

std::string TlsSession::takeOutput() {
  std::string out;
  if (!ssl_) return out;
  BIO* bio = SSL_get_wbio(ssl_);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  if (n > 0) {
    // Copied before the reset, because data points into the BIO's own buffer.
    out.assign(data, static_cast<std::size_t>(n));
    (void)BIO_reset(bio);
  }
  return out;
}

}  // namespace kx::tunnel
