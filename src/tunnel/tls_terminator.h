#pragma once
// TLS of HTTPS rooms ends here, on the hosting device, with its own certificate: the edge only
// routes by SNI and never holds a key. Certificates live in the run directory as
// ssl/<domain>/<domain>.pem (the chain) and ssl/<domain>/<domain>.key, and are read again when
// either file changes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kx::tunnel {

class CertStore {
public:
  explicit CertStore(std::filesystem::path runDir);

  struct Loaded {
    std::shared_ptr<SSL_CTX> context;  ///< null when the files are unusable
    std::string problem;               ///< why not (Chinese, names the file); empty when usable
  };
  /// The context for a room's domain, loaded on first use and whenever its files changed.
  Loaded get(const std::string& domain);

  /// The relative file names of a domain, as the user is told to place them.
  static std::string certFile(const std::string& domain);
  static std::string keyFile(const std::string& domain);

private:
  struct Entry {
    std::filesystem::file_time_type certTime{}, keyTime{};
    std::uintmax_t certSize = 0, keySize = 0;
    bool seen = false;
    Loaded loaded;
  };
  std::filesystem::path runDir_;
  std::mutex mtx_;
  std::map<std::string, Entry> entries_;
};

/// One TLS server session driven through memory: bytes from the outside go in, plaintext comes
/// out; plaintext for the outside goes in, records come out. Not thread-safe (one stream's).
class TlsSession {
public:
  explicit TlsSession(std::shared_ptr<SSL_CTX> context);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  /// Appends the plaintext that `records` complete to `plain`; false on a TLS failure (the
  /// connection is beyond repair; an alert may wait in output()).
  bool fromOutside(std::string_view records, std::string& plain);
  bool toOutside(std::string_view plain);
  /// Sends close_notify.
  void shutdown();
  /// Records waiting for the outside.
  std::string takeOutput();
  /// The outside sent close_notify.
  bool peerClosed() const { return peerClosed_; }
  std::string error() const { return error_; }

private:
  std::shared_ptr<SSL_CTX> context_;
  SSL* ssl_ = nullptr;
  bool peerClosed_ = false;
  std::string error_;
  std::string early_;
};

}  // namespace kx::tunnel
