#pragma once
// One-shot HTTP requests and file downloads on libcurl. Every call builds its own easy handle and
// drops it afterwards, so no connection, cookie or TLS session survives from one call to the next,
// and calls from several threads never interfere. Nothing here throws.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

namespace kx::web {

/// Sent with every request.
inline constexpr std::string_view kUserAgent = "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.2)";

/// The four time-outs of a request, in milliseconds. libcurl has no separate resolve, send and
/// receive limits, so they are mapped as follows:
///  - resolve + connect  -> CURLOPT_CONNECTTIMEOUT_MS (name lookup, TCP and TLS handshakes);
///  - max(send, receive) -> a stall limit: the request fails when less than one byte a second
///    moves for that long (CURLOPT_LOW_SPEED_LIMIT / _TIME, whole seconds, rounded up);
///  - the sum of all four -> CURLOPT_TIMEOUT_MS, so a peer trickling bytes cannot hold a caller
///    longer than the four limits together.
struct Timeouts {
  int resolveMs = 5000;
  int connectMs = 5000;
  int sendMs = 5000;
  int receiveMs = 8000;

  /// All four set to the same value (the latency test uses ten times its own time-out).
  static Timeouts uniform(int ms) { return {ms, ms, ms, ms}; }
};

struct RequestOptions {
  Timeouts timeouts;
  /// Extra request headers, "Name: value".
  std::vector<std::string> headers;
  /// Adds "Accept: */*", "Accept-Language: zh-cn", "Cache-Control: no-cache" and, for a POST or
  /// any body, "Content-Type: application/x-www-form-urlencoded", each unless `headers` has it.
  bool defaultHeaders = true;
  /// Off only for probes of a user's own domain, where any answer counts (see kx::probe).
  bool verifyCertificates = true;
  bool followRedirects = true;
  /// Further attempts after a failure to connect or a connection broken during send or receive.
  int retries = 0;
  /// Stop as soon as the final response's status and headers are in; the body is not read.
  bool statusOnly = false;
  /// A longer body fails the request, so a hostile peer cannot exhaust memory.
  std::size_t maxBodyBytes = 64u << 20;
  /// A stop request aborts the transfer within a fraction of a second (a closing window does not
  /// wait out the time-outs of a slow peer).
  std::stop_token stop;
};

enum class Method { Get, Post };

struct Response {
  /// True when a final status arrived and, unless statusOnly, the whole body was read.
  bool ok = false;
  /// Status of the final response (after redirects); 0 when none arrived.
  long status = 0;
  /// Raw body bytes as received (empty when !ok).
  std::string body;
  /// libcurl's error text; empty when ok.
  std::string error;
  /// Time from the start of the call until the final status arrived; -1 ms when none did.
  std::chrono::milliseconds statusAfter{-1};
};

/// A URL that starts with neither "http://" nor "https://" (any case) gets "http://" in front.
std::string withScheme(std::string_view url);

/// The general request: the body is sent as given (raw bytes).
Response request(Method method, std::string_view url, std::string_view body = {}, const RequestOptions& options = {});

/// 其他程序集.网页访问GET: the response body as bytes whatever the status; empty on any failure.
std::string httpGet(std::string_view url, const RequestOptions& options = {});

/// 其他程序集.网页访问POST: posts the UTF-8 text body as GBK and returns the response body, taken
/// as UTF-8, converted to GBK (code page 936), whatever the status; empty on any failure.
/// Callers that want the reply as it came use request().
std::string httpPost(std::string_view url, std::string_view utf8Body, const RequestOptions& options = {});

struct DownloadOptions {
  int connectTimeoutMs = 10000;
  /// The download fails after this long with less than one byte a second (no limit on the whole).
  int stallTimeoutMs = 30000;
  bool followRedirects = true;
};

/// The HTTP download facility of the self-update: fetches a URL into a file on its own thread.
/// The body goes to "<destination>.part" beside the destination, which is renamed onto the
/// destination only when the transfer completed with a 2xx status; on failure or cancellation the
/// partial file is removed and the destination is left untouched.
///
/// The callbacks run on the download thread, in this order: onTotal once when the size is known
/// (at the latest, at completion with the bytes received), onProgress whenever more bytes have
/// arrived (at most every 100 ms, plus the closing figure), then onDone exactly once (ok, or false
/// with an error text such as "cancelled"). A callback that blocks holds the transfer up with it.
class Download {
public:
  struct Callbacks {
    std::function<void(std::int64_t total)> onTotal;
    std::function<void(std::int64_t done, std::int64_t total)> onProgress;
    std::function<void(bool ok, const std::string& error)> onDone;
  };

  Download(std::string url, std::filesystem::path destination, Callbacks callbacks, DownloadOptions options = {});
  /// Cancels a running transfer and waits for its thread.
  ~Download();
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  /// Starts the transfer; false when it was already started.
  bool start();
  /// Asks the transfer to stop; onDone(false, "cancelled") follows on the download thread.
  /// Must not be called from inside a callback that then waits for the thread.
  void cancel();
  /// Blocks until the transfer has ended (returns at once when never started).
  void wait();
  bool running() const { return running_.load(); }

private:
  void run();

  std::string url_;
  std::filesystem::path destination_;
  Callbacks callbacks_;
  DownloadOptions options_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> running_{false};
  bool started_ = false;
  std::thread thread_;
};

}  // namespace kx::web
