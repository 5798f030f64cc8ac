/*
 * Carries an update offer from a JSON message through download and digest check to the replaced
 * program. onUpdateInfo stores the offer in view_, and startDownload copies it into a Job whose
 * files fetch downloads one after another; the last file's callback starts the thread that runs
 * install. There the digests are checked before a target is touched, then the files are either
 * renamed directly or left to a shell script that waits for this process to exit. mtx_ and
 * stopping_ tie the threads together: once stop() has requested the stop under the lock, no
 * further download or installer begins.
 */
#include "client/update/updater.h"

#include "client/app/thread_name.h"
#include "core/codec/file_digest.h"

#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

namespace kx::client {

namespace fs = std::filesystem;

namespace {

constexpr int kOrange = 2;
constexpr int kRed = 1;
// restart.sh gives the exiting client this long (tenths of a second) before it goes on anyway:
// on this system a running program's file can be replaced, and a new start that finds the old
// one still running only wakes it.
constexpr int kExitWaitTenths = 600;

// Wraps s in single quotes, inside which the shell expands nothing. A quote in s closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// True when the whole pause went by, false when a stop was requested. The predicate is constantly
// false, so a wake-up alone cannot end the wait early; the stop token can.
bool pauseFor(std::chrono::milliseconds ms, std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, st, ms, [] { return false; }) && !st.stop_requested();
}

}  // namespace

// The order of the tests matters: a message without url or md5 is Broken even if it names the
// running version, and Current is decided before is_close is looked at. offer is reset first, so
// nothing of an earlier message survives in it.
OfferKind classifyOffer(const json::Json& m, std::string_view ownVersion, UpdateOffer& offer) {
  offer = UpdateOffer{};
  offer.url = json::str(m, "url");
  offer.md5 = json::str(m, "md5");
  if (offer.url.empty() || offer.md5.empty()) return OfferKind::Broken;
  offer.version = json::str(m, "new");
  offer.sha256 = json::str(m, "sha256");
  offer.mandatory = json::str(m, "is_close") == "真";
  offer.tunnelMd5 = json::str(m, "tunnel_md5");
  // hasTunnel() looks at tunnelUrl, so leaving that unread here is what keeps the tunnel out of
  // the later steps.
  if (!offer.tunnelMd5.empty()) {
    offer.tunnelUrl = json::str(m, "tunnel_url");
    offer.tunnelSha256 = json::str(m, "tunnel_sha256");
  }
  // The service offers only newer builds; one naming the running version (also a mandatory one)
  // would only fetch the same program again at every start.
  if (offer.version == ownVersion) return OfferKind::Current;
  return offer.mandatory ? OfferKind::Mandatory : OfferKind::Optional;
}

bool fileMatchesDigests(const fs::path& file, std::string_view md5, std::string_view sha256) {
  const auto d = codec::fileDigests(file);
  return d && d->md5 == md5 && (sha256.empty() || d->sha256 == sha256);
}

std::string swapScript(const SwapPlan& plan) {
  std::string s = "#!/bin/sh\n";
  s += "# Left by the update: puts the new build in place once the client has exited.\n";
  s += "n=0\n";
  // kill -0 sends no signal and just tells whether the process exists. 600 rounds of 0.1 s make
  // the limit about 60 seconds.
  s += "while kill -0 " + std::to_string(plan.waitPid) + " 2>/dev/null && [ \"$n\" -lt " +
       std::to_string(kExitWaitTenths) + " ]; do sleep 0.1; n=$((n + 1)); done\n";
  for (const auto& [from, to] : plan.moves) {
    const std::string f = shellQuote(from.string()), t = shellQuote(to.string());
    // The mode is copied while the old file still exists, since mv then replaces it. If the copy
    // fails, for example because there is no old file, 755 keeps the new one executable.
    s += "chmod --reference=" + t + " " + f + " 2>/dev/null || chmod 755 " + f + "\n";
    s += "mv -f " + f + " " + t + "\n";
  }
  if (!plan.restart.empty()) {
    // A session of its own and redirected streams let the program live on after the script ends.
    s += "setsid " + shellQuote(plan.restart.string());
    for (const auto& a : plan.restartArgs) s += " " + shellQuote(a);
    s += " </dev/null >/dev/null 2>&1 &\n";
  }
  s += "rm -f -- \"$0\"\n";
  return s;
}

// State of one attempt, held by shared_ptr because the download callbacks and the installer thread
// outlive the startDownload call that made it. The list of files is complete before the first
// fetch, so references into it stay valid.
struct Updater::Job {
  struct File {
    std::string url, md5, sha256;
    fs::path downloaded, target;
  };
  UpdateOffer offer;
  std::vector<File> files;
  std::chrono::steady_clock::time_point lastNotice{};
  bool cancelled = false;
};

// Fills the gaps in env, so notice and spawn can be called without a test. The other callbacks
// stay optional and are tested where they are used. The default lambdas capture ctx, not this, and
// ctx has to outlive them.
Updater::Updater(Env env) : env_(std::move(env)) {
  if (!env_.notice) env_.notice = [ctx = env_.ctx](const std::string& t, int c, int s) { ctx->showNotice(t, c, s); };
  if (!env_.spawn)
    env_.spawn = [ctx = env_.ctx](const fs::path& exe, const std::vector<std::string>& args) {
      return ctx->platform().spawnDetached(exe, args);
    };
  if (env_.programDir.empty()) env_.programDir = env_.ctx->runDir();
  if (env_.version.empty()) env_.version = std::string(env_.ctx->version());
  view_.update([&](UpdateView& v) { v.versionCaption = "版本 " + env_.version; });
}

Updater::~Updater() { stop(); }

void Updater::notice(const std::string& text, int colourCode, int seconds) { env_.notice(text, colourCode, seconds); }

bool Updater::programDirWritable() const {
  return env_.writable ? env_.writable() : ::access(env_.programDir.c_str(), W_OK) == 0;
}

// A folder below programDir is normally on the same file system as the targets, which fs::rename
// in install depends on.
fs::path Updater::downloadDir() const {
  return programDirWritable() ? env_.programDir / "download" : env_.ctx->workDir() / "download";
}

void Updater::onUpdateInfo(const json::Json& message) {
  UpdateOffer offer;
  switch (classifyOffer(message, env_.version, offer)) {
    case OfferKind::Broken:
      env_.ctx->threadMessageBox(std::string(kUpdateInfoBroken));
      return;
    case OfferKind::Current:
      return;
    case OfferKind::Optional:
      view_.update([&](UpdateView& v) {
        v.offer = offer;
        v.versionCaption = std::string(kNewVersionCaption);
      });
      return;
    case OfferKind::Mandatory:
      break;
  }
  if (env_.stopTunnel) env_.stopTunnel();
  // Has to precede startDownload, which takes the offer from view_ and not from a parameter.
  view_.update([&](UpdateView& v) { v.offer = offer; });
  // Nothing in this class sets it back, so inProgress() stays true even when the download fails.
  inProgress_ = 1;
  if (env_.tunnelHold) *env_.tunnelHold = 1;
  if (env_.holdLink) env_.holdLink(true);
  notice(std::string(kUpdatePreparing), kOrange, 100);
  startDownload();
}

void Updater::versionClicked(
    const std::function<void(const std::string&, std::function<void(bool)>)>& confirm) {
  // The caption doubles as the state. It is not reset after a failed download, so another click
  // asks again and can retry.
  if (view_.get().versionCaption != kNewVersionCaption) {
    checkVersion();
    return;
  }
  // Captures this and may be called after versionClicked has returned, so the Updater must still
  // exist when the answer comes.
  auto go = [this](bool ok) {
    if (ok) startDownload();
  };
  if (confirm) confirm(std::string(kUpdateConfirm), go);
  else go(true);
}

bool Updater::checkVersion() {
  json::Json j;
  j["type"] = "check_version";
  j["version"] = env_.version;
  return env_.send && env_.send(json::write(j));
}

void Updater::noteCheckReply(const std::string& msg) {
  view_.update([&](UpdateView& v) {
    ++v.checks;
    v.checkText = msg;
  });
}

// The downloading flag is tested and set under mtx_, so of two simultaneous callers one starts and
// the other gets false.
bool Updater::startDownload() {
  std::lock_guard lock(mtx_);
  if (stopping_.stop_requested()) return false;
  const UpdateView v = view_.get();
  if (v.downloading || v.offer.url.empty()) return false;
  auto job = std::make_shared<Job>();
  job->offer = v.offer;
  const fs::path dir = downloadDir();
  std::error_code ec;
  // Clears what an earlier attempt left, so install cannot mistake an old file for a new one.
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  job->files.push_back({v.offer.url, v.offer.md5, v.offer.sha256, dir / ("new_" + env_.programName),
                        env_.programDir / env_.programName});
  if (v.offer.hasTunnel())
    job->files.push_back({v.offer.tunnelUrl, v.offer.tunnelMd5, v.offer.tunnelSha256, dir / "new_q7tunnel",
                          env_.programDir / "q7tunnel"});
  job_ = job;
  // Reset before fetch, whose progress callback writes percent from another thread.
  view_.update([](UpdateView& w) {
    w.downloading = true;
    w.percent = -1;
    w.verifiedFile.clear();
  });
  if (installer_.joinable()) installer_.join();  // a finished attempt
  downloads_.clear();
  fetch(job, 0);
  return true;
}

// 更新程序集.交互回调函数 are the callbacks below. Called with mtx_ held (start) or from the
// previous file's download thread.
void Updater::fetch(std::shared_ptr<Job> job, std::size_t index) {
  const Job::File& file = job->files[index];
  web::Download::Callbacks cb;
  // Percentages are per file, so with a tunnel build the count starts over for the second file. 2
  // of 3 bytes gives 66.67, rounded to 67. Without a known total the view keeps its -1.
  cb.onProgress = [this, job](std::int64_t done, std::int64_t total) {
    if (total <= 0) return;
    const int p = static_cast<int>(std::llround(static_cast<double>(done) * 100.0 / static_cast<double>(total)));
    view_.update([&](UpdateView& v) { v.percent = p; });
    // One notice a second is enough to read; the transfer itself is never held up for it.
    const auto now = std::chrono::steady_clock::now();
    // 100 has reached the view by now but gets no notice of its own.
    if (p == 100 || now - job->lastNotice < env_.progressEvery) return;
    job->lastNotice = now;
    const bool mandatory = job->offer.mandatory;
    notice((mandatory ? "软件版本过旧，正在下载新版本，进度：" : "正在下载新版本，进度：") + std::to_string(p) + " %",
           kOrange, noticeSeconds(mandatory));
  };
  cb.onDone = [this, job, index](bool ok, const std::string& error) {
    if (!ok) {
      // A cancelled download comes from stop() and is not reported as a failure.
      if (error != "cancelled") {
        std::fprintf(stderr, "kavrix: 更新下载失败：%s\n", error.c_str());
        fail(job, kUpdateFetchFailed);
      }
      return;
    }
    if (index + 1 < job->files.size()) {
      // Taken so that this and stop() cannot cross: either the next download is in downloads_
      // before stop() collects the list, or the stop request is seen here and nothing starts.
      std::lock_guard lock(mtx_);
      if (!stopping_.stop_requested()) fetch(job, index + 1);
      return;
    }
    std::lock_guard lock(mtx_);
    if (stopping_.stop_requested()) return;
    // Assigned under the same lock, so stop() finds the thread and can join it. The thread's own
    // token is ignored because install listens to stopping_.
    installer_ = std::jthread([this, job](std::stop_token) { install(job); });
  };
  auto d = std::make_unique<web::Download>(file.url, file.downloaded, std::move(cb), env_.download);
  web::Download* raw = d.get();
  // Finished downloads stay in the list until the next attempt or stop(): onDone runs on the
  // download's own thread, which must not destroy the object it is running in.
  downloads_.push_back(std::move(d));
  raw->start();
}

// Leaves the offer in place, so startDownload can be called again. It does not take mtx_.
void Updater::fail(const std::shared_ptr<Job>& job, std::string_view text) {
  notice(std::string(text), kOrange, noticeSeconds(job->offer.mandatory));
  view_.update([&](UpdateView& v) {
    v.downloading = false;
    ++v.failures;
    v.lastError = std::string(text);
  });
}

// 更新程序集.安装线程.
void Updater::install(std::shared_ptr<Job> job) {
  nameThisThread("kx-update");
  const std::stop_token st = stopping_.get_token();
  const int t = noticeSeconds(job->offer.mandatory);
  for (const auto& f : job->files) {
    std::error_code ec;
    // file_size returns the largest value on an error, not 0, hence the separate look at ec.
    if (!fs::is_regular_file(f.downloaded, ec) || fs::file_size(f.downloaded, ec) == 0 || ec)
      return fail(job, kUpdateFetchFailed);
  }
  notice(std::string(kUpdateVerifying), kOrange, t);
  if (!pauseFor(env_.verifyPause, st)) return;
  // All digests are checked before anything is moved. One mismatch discards the whole set, so a
  // good client is not installed beside a bad tunnel build.
  for (const auto& f : job->files) {
    if (!fileMatchesDigests(f.downloaded, f.md5, f.sha256)) {
      std::error_code ec;
      for (const auto& g : job->files) fs::remove(g.downloaded, ec);
      return fail(job, kUpdateDigestFailed);
    }
  }
  if (!programDirWritable()) {
    // A system-wide install: the package manager owns these files; the verified build is left
    // where the user can take it, and nothing is replaced.
    const std::string where = job->files.front().downloaded.string();
    env_.ctx->threadMessageBox("新版本 " + job->offer.version + " 已下载并通过校验，文件保存在 " + where +
                               "。程序所在的文件夹 " + env_.programDir.string() +
                               " 不能写入（系统范围安装的程序由软件包管理器安装和更新），请通过软件包管理器更新，"
                               "或用有写入权限的账号把该文件复制到这个文件夹中替换 " + env_.programName + "。");
    view_.update([&](UpdateView& v) {
      v.downloading = false;
      ++v.installs;
      v.verifiedFile = where;
    });
    return;
  }
  notice(std::string(kUpdateReady), kRed, 100);
  if (!pauseFor(env_.swapPause, st)) return;
  if (job->offer.hasTunnel()) {
    // The tunnel program must not run the old build beside the new client, nor be started
    // again by the watchdog before the swap.
    if (env_.tunnelHold) *env_.tunnelHold = 1;
    if (env_.stopTunnel) env_.stopTunnel();
  }
  SwapPlan plan;
  plan.waitPid = env_.ctx->pid();
  for (const auto& f : job->files) {
    std::error_code ec;
    // The new file gets the mode of the one it replaces, read before the swap. If that cannot be
    // read, 0755 keeps it executable.
    const auto mode = fs::status(f.target, ec).permissions();
    fs::permissions(f.downloaded, ec ? fs::perms(0755) : mode, ec);
    plan.moves.emplace_back(f.downloaded, f.target);
  }
  if (!env_.selfReplace) {
    for (const auto& [from, to] : plan.moves) {
      std::error_code ec;
      // A rename swaps the directory entry, so a copy of the old program that is still running
      // keeps its own file.
      fs::rename(from, to, ec);
      if (ec) {
        std::fprintf(stderr, "kavrix: 无法替换 %s：%s\n", to.c_str(), ec.message().c_str());
        return fail(job, "无法替换 " + to.string() + "：" + ec.message());
      }
    }
    view_.update([](UpdateView& v) {
      v.downloading = false;
      ++v.installs;
    });
    return;
  }
  plan.restart = env_.programDir / env_.programName;
  plan.restartArgs = env_.restartArgs;
  const fs::path script = env_.programDir / kSwapScriptName;
  {
    // The inner block closes the stream before the shell reads the script. The flush makes a full
    // disk show up here, while the client is still running.
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << swapScript(plan);
    if (!out.flush()) return fail(job, "无法写入更新脚本 " + script.string());
  }
  std::error_code ec;
  fs::permissions(script, fs::perms::owner_all, ec);
  if (!env_.spawn("/bin/sh", {script.string()})) return fail(job, "无法启动更新脚本 " + script.string());
  // Counted once the script is started; the moves themselves happen after this process has ended.
  // It comes before shutdown, which may call stop() on this very thread.
  view_.update([](UpdateView& v) {
    v.downloading = false;
    ++v.installs;
  });
  // Comes last because the script is already waiting for this process to go away.
  if (env_.shutdown) env_.shutdown();
}

// Threads are collected under mtx_ but waited for without it: onDone locks mtx_ itself, so waiting
// with the lock held could deadlock. A second call finds nothing left and returns.
void Updater::stop() {
  std::vector<std::unique_ptr<web::Download>> downloads;
  std::jthread installer;
  {
    std::lock_guard lock(mtx_);
    stopping_.request_stop();
    downloads = std::move(downloads_);
    // Reached when install's shutdown callback leads back here. A thread cannot join itself, so it
    // is let go instead.
    if (installer_.joinable() && installer_.get_id() == std::this_thread::get_id()) installer_.detach();
    installer = std::move(installer_);
  }
  // All are cancelled before the first wait, so they wind down together.
  for (auto& d : downloads) d->cancel();
  for (auto& d : downloads) d->wait();
  // installer joins as it goes out of scope
}

}  // namespace kx::client
