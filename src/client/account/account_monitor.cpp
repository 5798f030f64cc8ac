/*
 * Builds the profile request and runs the periodic refresh on a thread of its own. The thread
 * alternates pass() with a one-second pause until stop() or the closing token ends it. pass()
 * reaches the rest of the client through the hooks, in the order profile, rooms, servers, refresh
 * mark, watchdog.
 */
#include "client/account/account_monitor.h"

#include "client/app/thread_name.h"
#include "core/codec/codec.h"
#include "core/json/json.h"

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace kx::client {

namespace {

// Nothing notifies this local condition variable and its predicate stays false, so the wait ends
// by time-out or by the stop token. Only the full time without a stop gives true.
bool interruptibleWait(std::chrono::milliseconds ms, std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, st, ms, [] { return false; }) && !st.stop_requested();
}

}  // namespace

std::string userInfoRequest(const std::filesystem::path& workDir, std::string* notice) {
  namespace fs = std::filesystem;
  const fs::path dump = workDir / "kavrix_crash.dmp";
  std::string bytes;
  std::error_code ec;
  bool found = false;
  const auto size = fs::is_regular_file(dump, ec) ? fs::file_size(dump, ec) : 0;
  // A dump of exactly 2097152 bytes is still sent; one byte more is moved aside. A failed size
  // query sets ec, which skips both branches and leaves the file alone.
  if (!ec && size > kMaxCrashDump) {
    // Too big for the service to keep: left for the user rather than sent in vain or lost.
    const fs::path kept = workDir / kUnsentCrashDumpName;
    fs::rename(dump, kept, ec);
    if (notice)
      *notice = ec ? "崩溃报告 " + dump.string() + " 超过 2 MB，没有上传"
                   : "崩溃报告超过 2 MB，没有上传，已保存在 " + kept.string();
  } else if (!ec && fs::is_regular_file(dump, ec)) {
    std::ifstream in(dump, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Tested before close(), after which is_open() would be false even for a good read.
    found = !in.bad() && in.is_open();
    in.close();
    // One that could not be read stays for the next request.
    if (found) fs::remove(dump, ec);
  }
  json::Json j;
  j["type"] = "get_user_info";
  j["crash_dmp"] = found ? codec::base64Encode(bytes) : std::string();
  j["crash_dmp_md5"] = found ? codec::md5Hex(bytes) : std::string();
  return json::write(j);
}

AccountMonitor::AccountMonitor(Hooks hooks) : hooks_(std::move(hooks)) {
  // These two get defaults because pass() calls them unchecked; it tests the other hooks before
  // use.
  if (!hooks_.now) hooks_.now = [] { return std::chrono::steady_clock::now(); };
  if (!hooks_.wait) hooks_.wait = interruptibleWait;
}

AccountMonitor::~AccountMonitor() { stop(); }

void AccountMonitor::pass(std::stop_token st) {
  if (!hooks_.loggedIn || !hooks_.loggedIn()) return;
  if (hooks_.lastRefresh && hooks_.now() - hooks_.lastRefresh() >= std::chrono::seconds(30)) {
    if (hooks_.requestProfile) hooks_.requestProfile();
    // A stop during a pause returns before markRefreshed, so the refresh still counts as due. The
    // pauses also delay this pass's watchdog tick by about four seconds.
    if (!hooks_.wait(std::chrono::milliseconds(2000), st)) return;
    if (hooks_.requestRooms) hooks_.requestRooms();
    if (!hooks_.wait(std::chrono::milliseconds(2000), st)) return;
    if (hooks_.requestServers) hooks_.requestServers();
    if (hooks_.markRefreshed) hooks_.markRefreshed();
  }
  if (hooks_.watchdogTick) hooks_.watchdogTick();
}

void AccountMonitor::start(std::stop_token closing) {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this, closing](std::stop_token st) {
    nameThisThread("kx-account");
    while (!st.stop_requested() && !closing.stop_requested()) {
      // The waits watch only the thread's own token; closing is looked at between rounds.
      pass(st);
      if (!hooks_.wait(std::chrono::milliseconds(1000), st)) break;
    }
  });
}

void AccountMonitor::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kx::client
