/*
 * Runs blocking libcurl transfers, either into memory for request() and its two wrappers or into a
 * file for Download. request() builds the header list once, then gives each attempt a new handle
 * and a new Transfer, which onHeader and onBody fill and request() turns into a Response. Download
 * does its work in run() on its own thread, where onDownloadBody writes to a partial file that is
 * renamed at the end. The curl callbacks stop a transfer by returning a short count or a non-zero
 * value, which curl reports as an error, so flags in the shared state record the real reason and
 * are read before curl's code.
 */
#include "core/web/web.h"

#include "core/codec/codec.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

namespace kx::web {
namespace {

using Clock = std::chrono::steady_clock;

// Both request() and Download::run() call this before creating a handle. Threads arriving together
// wait until the first has finished the set-up.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The casts matter because tolower is undefined for negative char values.
bool iequalsPrefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// Line ends are stripped too, which lets onHeader recognise the blank line that closes a header
// block.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The semicolon counts because curl writes a header with an empty value as "Name;". With neither
// separator the whole line is the name.
std::string_view headerName(std::string_view line) {
  auto colon = line.find_first_of(":;");
  return trim(line.substr(0, colon));
}

bool hasHeader(const std::vector<std::string>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const std::string& h) {
    auto n = headerName(h);
    // Equal sizes turn the prefix test into a full match, so "Accept-Language" does not pass for
    // "Accept".
    return n.size() == name.size() && iequalsPrefix(n, name);
  });
}

// The floor is 1 because libcurl takes 0 in these options as "use the default" or "no limit".
long clampLong(long long v) { return static_cast<long>(std::clamp<long long>(v, 1, LONG_MAX)); }

// One attempt's collected response.
struct Transfer {
  const RequestOptions* options = nullptr;
  // Start of the whole request, not of this attempt, so statusAfter includes the time spent on
  // failed attempts.
  Clock::time_point start;
  std::string body;
  bool tooBig = false;
  bool locationSeen = false;
  long lineStatus = 0;  // status of the response whose headers are being read
  bool finalStatus = false;
  // Meaningful only once finalStatus is set; until then the code under examination stays in
  // lineStatus.
  long status = 0;
  std::chrono::milliseconds statusAfter{-1};
};

// The status line of every response (interim, redirect, final) comes through here; the final one
// is the first whose header block ends without curl going on to another response.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (iequalsPrefix(line, "HTTP/")) {
    // A new response begins, so a Location seen on the previous hop must not count for this one.
    t->locationSeen = false;
    t->lineStatus = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      // "HTTP/1.1 302 Found" yields 302. The loop ends once code reaches 1000, so a long run of
      // digits cannot overflow.
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 1000; ++i)
        code = code * 10 + (line[i] - '0');
      t->lineStatus = code;
    }
    return n;
  }
  if (iequalsPrefix(line, "location:")) {
    // A Location with no value does not count as a redirect, and its response is then taken as
    // final.
    t->locationSeen = !trim(line.substr(9)).empty();
    return n;
  }
  if (trim(line).empty()) {
    const long code = t->lineStatus;
    if (code >= 100 && code < 200) return n;  // interim answer, the real one follows
    // curl will follow this one, so its status is skipped: for a 302 with Location and then a 200,
    // only the 200 is recorded. A 304 is an answer in itself, never a redirect.
    if (t->options->followRedirects && t->locationSeen && code >= 300 && code < 400 && code != 304) return n;
    t->finalStatus = true;
    t->status = code;
    t->statusAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->start);
    // curl sees the short count as a write error; request() still reports success because
    // finalStatus is set.
    if (t->options->statusOnly) return 0;  // enough: abort before the body
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Checked before appending, so the body never grows past the limit; one of exactly maxBodyBytes
  // is accepted.
  if (t->body.size() + n > t->options->maxBodyBytes) {
    t->tooBig = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

int onRequestTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Transfer*>(user)->options->stop.stop_requested() ? 1 : 0;
}

// With the default values this gives 10000 ms to connect, an 8 s stall limit and 23000 ms in
// total. The sums are made in long long so that large int settings cannot overflow.
void setTimeouts(CURL* h, const Timeouts& t) {
  const long long resolve = std::max(t.resolveMs, 1), connect = std::max(t.connectMs, 1);
  const long long send = std::max(t.sendMs, 1), receive = std::max(t.receiveMs, 1);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clampLong(resolve + connect));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, clampLong((std::max(send, receive) + 999) / 1000));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clampLong(resolve + connect + send + receive));
}

// errorBuffer is kept by the handle and must outlive it; string options are copied by libcurl, so
// the temporary user agent may go at once.
void setCommon(CURL* h, char* errorBuffer) {
  // Stops libcurl from using signals for time-outs, which would not suit calls from several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
}

// What WinHTTP calls "cannot connect" and "connection error" (reset or closed without a reply).
bool retriable(CURLcode rc) {
  // A time-out is not in this list, so it ends the request even when retries are left.
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
}

}  // namespace

std::string withScheme(std::string_view url) {
  if (iequalsPrefix(url, "http://") || iequalsPrefix(url, "https://")) return std::string(url);
  return "http://" + std::string(url);
}

// Every path ends in a returned Response: either ok, or error filled with the reason. An HTTP
// error status such as 404 still counts as ok, since the exchange itself succeeded.
Response request(Method method, std::string_view url, std::string_view body, const RequestOptions& options) {
  globalInit();
  Response out;
  const auto start = Clock::now();
  const std::string fullUrl = withScheme(url);
  const bool post = method == Method::Post;

  std::vector<std::string> headers;
  if (options.defaultHeaders) {
    auto add = [&](std::string_view name, std::string_view line) {
      // Looks only at the caller's headers, so a caller's own value replaces the default instead
      // of being sent beside it.
      if (!hasHeader(options.headers, name)) headers.emplace_back(line);
    };
    add("Accept", "Accept: */*");
    add("Accept-Language", "Accept-Language: zh-cn");
    add("Cache-Control", "Cache-Control: no-cache");
    if (post || !body.empty()) add("Content-Type", "Content-Type: application/x-www-form-urlencoded");
  }
  headers.insert(headers.end(), options.headers.begin(), options.headers.end());
  // WinHTTP never waits for "100 Continue"; neither do we.
  if (!hasHeader(headers, "Expect")) headers.emplace_back("Expect:");
  Slist list;
  for (const auto& h : headers) {
    // On failure the old list is untouched and still owned by `list`. On success the result
    // contains the old nodes, so ownership is released before the reset; otherwise the reset would
    // free nodes still in use.
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) {
      out.error = "out of memory";
      return out;
    }
    (void)list.release();
    list.reset(next);
  }

  // libcurl keeps only a pointer to the post data, so this copy has to live through all attempts.
  const std::string postBody(body);
  // A new handle and Transfer each time means that half a body from a broken attempt never mixes
  // with the next one.
  for (int attempt = 0;; ++attempt) {
    char errorBuffer[CURL_ERROR_SIZE] = {};  // outlives the handle that writes to it
    Easy easy(curl_easy_init());
    if (!easy) {
      out.error = "curl_easy_init failed";
      return out;
    }
    CURL* h = easy.get();
    Transfer t;
    t.options = &options;
    t.start = start;

    setCommon(h, errorBuffer);
    setTimeouts(h, options.timeouts);
    curl_easy_setopt(h, CURLOPT_URL, fullUrl.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (options.stop.stop_possible()) {
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onRequestTick);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    }
    if (!options.verifyCertificates) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The explicit size allows zero bytes in the body; without it curl would measure the data
      // with strlen.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody.data());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(h);
    // With retries 2 there are at most three attempts, numbered 0 to 2. A stop request ends the
    // loop even after a retriable failure.
    if (rc != CURLE_OK && retriable(rc) && attempt < options.retries && !options.stop.stop_requested()) continue;

    if (!t.finalStatus && rc == CURLE_OK) {  // e.g. a redirect curl chose not to follow
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
      t.finalStatus = t.status != 0;
      t.statusAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    // The status is passed on even when the body then fails: an oversized 200 answer returns
    // status 200 with ok false.
    if (t.finalStatus) {
      out.status = t.status;
      out.statusAfter = t.statusAfter;
    }
    // The second condition accepts the deliberate abort made in onHeader, for which rc is an
    // error.
    if (rc == CURLE_OK || (options.statusOnly && t.finalStatus)) {
      out.ok = true;
      out.body = std::move(t.body);
    } else if (t.tooBig) {
      // Tested before curl's own text, which would only speak of a failed write.
      out.error = "response body larger than " + std::to_string(options.maxBodyBytes) + " bytes";
    } else {
      out.error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    }
    return out;
  }
}

std::string httpGet(std::string_view url, const RequestOptions& options) {
  // The caller cannot tell a failure from an empty body here; request() makes that difference
  // visible.
  Response r = request(Method::Get, url, {}, options);
  return r.ok ? std::move(r.body) : std::string();
}

std::string httpPost(std::string_view url, std::string_view utf8Body, const RequestOptions& options) {
  Response r = request(Method::Post, url, codec::utf8ToGbk(utf8Body), options);
  return r.ok ? codec::utf8ToGbk(r.body) : std::string();
}

// ---------------------------------------------------------------------------------------------
// Download

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// Lives on the stack of run() and owns nothing: the pointers refer to members of the Download and
// to the handle and file held by run().
struct DownloadState {
  const std::atomic<bool>* cancelled = nullptr;
  const Download::Callbacks* callbacks = nullptr;
  CURL* easy = nullptr;
  std::FILE* file = nullptr;
  bool headersChecked = false;
  bool badStatus = false;
  bool writeFailed = false;
  std::int64_t total = 0;
  bool totalReported = false;
  std::int64_t done = 0;
  // Starts at -1 so that 0 bytes still counts as unreported, which lets an empty file get its
  // closing progress call.
  std::int64_t reported = -1;
  Clock::time_point lastReport{};
};

// Skips a figure already reported, so the forced call at the end does not repeat the last one.
void reportProgress(DownloadState& s, bool force) {
  if (s.done == s.reported || !s.callbacks->onProgress) return;
  const auto now = Clock::now();
  // A callback a chunk would flood the caller; a tenth of a second is fine-grained enough.
  if (!force && now - s.lastReport < std::chrono::milliseconds(100)) return;
  s.lastReport = now;
  s.reported = s.done;
  s.callbacks->onProgress(s.done, s.total);
}

size_t onDownloadBody(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<DownloadState*>(user);
  const size_t n = size * count;
  // Returning less than was offered makes curl stop; run() then sees the cancel flag and ignores
  // curl's write error.
  if (s->cancelled->load()) return 0;
  // Checked at the first piece of the body, before anything is written, so the page of a redirect
  // that is not followed never reaches the file.
  if (!s->headersChecked) {
    s->headersChecked = true;
    long code = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code >= 300) {
      s->badStatus = true;
      return 0;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // curl gives -1 for an unknown length. The total then stays 0 in progress calls until run()
    // reports the received size.
    if (length > 0) {
      s->total = length;
      s->totalReported = true;
      if (s->callbacks->onTotal) s->callbacks->onTotal(s->total);
    }
  }
  if (n && std::fwrite(data, 1, n, s->file) != n) {
    s->writeFailed = true;
    return 0;
  }
  // Raised only after the write succeeded, so progress never counts bytes the file did not take.
  s->done += static_cast<std::int64_t>(n);
  reportProgress(*s, false);
  return n;
}

// Lets a cancel take effect while no body data arrives, for example during connecting or a stall.
int onDownloadTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<DownloadState*>(user);
  return s->cancelled->load() ? 1 : 0;
}

}  // namespace

Download::Download(std::string url, std::filesystem::path destination, Callbacks callbacks, DownloadOptions options)
    : url_(std::move(url)), destination_(std::move(destination)), callbacks_(std::move(callbacks)),
      options_(options) {}

Download::~Download() {
  // Set before the join, so that the destructor does not wait for the rest of a long transfer.
  cancel();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // destroyed from its own callback: cannot join ourselves
    else
      thread_.join();
  }
}

bool Download::start() {
  // started_ is never cleared, so one object serves one transfer; another download needs a new
  // object.
  if (started_) return false;
  started_ = true;
  // Set before the thread exists; set afterwards, it could overwrite the false that a quickly
  // finished run() stores.
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

// Only raises the flag. The curl callbacks look at it during the transfer, and run() looks at it
// before and after.
void Download::cancel() { cancelled_ = true; }

void Download::wait() {
  // Called from a callback, this returns at once, since a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Download::run() {
  globalInit();
  std::filesystem::path part = destination_;
  // Appends to the name without a separator: "dir/app.bin" becomes "dir/app.bin.part", in the same
  // directory as the destination.
  part += ".part";
  std::string error;
  DownloadState s;
  s.cancelled = &cancelled_;
  s.callbacks = &callbacks_;

  // Each way out of run() goes through here once. The partial file is removed and running_ is
  // already false when onDone is called, and `error` must be set beforehand because it is read by
  // reference.
  auto finish = [&](bool ok) {
    if (!ok) {
      std::error_code ec;
      std::filesystem::remove(part, ec);
    }
    running_ = false;
    if (callbacks_.onDone) callbacks_.onDone(ok, ok ? std::string() : error);
  };

  // Mode "wb" empties a partial file left over from an earlier run, so a download starts from the
  // beginning and is not resumed.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(part.c_str(), "wb"));
  if (!file) {
    error = "cannot write " + part.string() + ": " + std::strerror(errno);
    return finish(false);
  }
  // Declared before the handle so that it is destroyed after it.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Easy easy(curl_easy_init());
  if (!easy) {
    error = "curl_easy_init failed";
    return finish(false);
  }
  CURL* h = easy.get();
  s.easy = h;
  s.file = file.get();
  setCommon(h, errorBuffer);
  curl_easy_setopt(h, CURLOPT_URL, withScheme(url_).c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L);
  // Makes curl fail on a status of 400 or above without delivering the error page as body.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clampLong(options_.connectTimeoutMs));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Rounded up to whole seconds: 30000 gives 30 and 30001 gives 31. The LL constant keeps the
  // addition out of int.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, clampLong((options_.stallTimeoutMs + 999LL) / 1000));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onDownloadBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onDownloadTick);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s);

  // A cancel that came before this point skips the network altogether.
  const CURLcode rc = cancelled_ ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // Buffered data may fail to reach the disk only now, so both results count as write errors.
  // release() hands the file over so that the deleter does not close it a second time.
  const bool flushed = std::fflush(file.get()) == 0;
  const bool closed = std::fclose(file.release()) == 0;

  // Ordered from cause to symptom: a cancel, a bad status and a failed write all make curl return
  // an error as well, and its text would hide the real reason.
  if (cancelled_) {
    error = "cancelled";
  } else if (s.badStatus) {
    error = "HTTP status " + std::to_string(code);
  } else if (s.writeFailed || !flushed || !closed) {
    error = "cannot write " + part.string();
  } else if (rc != CURLE_OK) {
    error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
  } else if (code < 200 || code >= 300) {
    // Reached when curl is content but the status is not 2xx, such as an unfollowed redirect with
    // an empty body.
    error = "HTTP status " + std::to_string(code);
  }
  if (error.empty()) {
    std::error_code ec;
    // The file is complete and closed by now, and the rename replaces an existing destination. A
    // cancel arriving after the check above no longer changes the outcome.
    std::filesystem::rename(part, destination_, ec);
    if (ec) error = "cannot rename onto " + destination_.string() + ": " + ec.message();
  }
  if (!error.empty()) return finish(false);

  // The size was not known in advance, so the received byte count serves as the total, and onTotal
  // still comes before the closing progress call.
  if (!s.totalReported) {
    s.total = s.done;
    if (callbacks_.onTotal) callbacks_.onTotal(s.total);
  }
  reportProgress(s, true);  // the closing figure, also for an empty file
  finish(true);
}

}  // namespace kx::web
