#pragma once
// 更新程序集: update offers from the service, the download of the new build beside the program,
// its digest check and the swap. The desktop replaces itself through restart.sh, which runs
// after the client has exited; kavrix-cli replaces the desktop program beside it directly.
#include "client/app/context.h"
#include "client/app/state.h"
#include "core/json/json.h"
#include "core/web/web.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kx::client {

inline constexpr std::string_view kNewVersionCaption = "有新版本";
inline constexpr std::string_view kUpdateConfirm = "确认要更新软件吗？";
inline constexpr std::string_view kUpdateInfoBroken = "更新信息有误无法进行更新，请联系客服处理";
inline constexpr std::string_view kUpdatePreparing = "软件版本过旧，正在下载新版本，准备中";
inline constexpr std::string_view kUpdateFetchFailed = "获取下载文件失败，请尝试重启软件解决问题";
inline constexpr std::string_view kUpdateVerifying = "正在校验更新文件";
inline constexpr std::string_view kUpdateDigestFailed = "文件校验异常，请尝试重启软件解决问题";
inline constexpr std::string_view kUpdateReady = "更新成功，准备重启软件";
inline constexpr std::string_view kSwapScriptName = "restart.sh";

/// One accepted update_info. The tunnel members come with releases that carry a q7tunnel too.
struct UpdateOffer {
  std::string url, md5, sha256, version;
  bool mandatory = false;
  std::string tunnelUrl, tunnelMd5, tunnelSha256;
  bool hasTunnel() const { return !tunnelUrl.empty(); }
  bool operator==(const UpdateOffer&) const = default;
};

enum class OfferKind {
  Broken,     ///< url or md5 missing: "更新信息有误…"
  Mandatory,  ///< is_close is "真"
  Optional,   ///< another version
  Current,    ///< the version running: nothing happens
};

/// Reads an update_info message. A tunnel build without its own MD5 is left out rather than
/// installed unchecked.
OfferKind classifyOffer(const json::Json& message, std::string_view ownVersion, UpdateOffer& offer);

/// The file's MD5 as 32 lower-case hex digits equals md5 exactly (an upper-case md5 never
/// matches), and, when sha256 is given, its SHA-256 likewise. False when unreadable.
bool fileMatchesDigests(const std::filesystem::path& file, std::string_view md5, std::string_view sha256);

/// What the swap does once the client has exited: each new file moved over its old one with the
/// old one's mode, then the program started again detached.
struct SwapPlan {
  long waitPid = 0;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moves;  ///< new → old
  std::filesystem::path restart;         ///< empty: start nothing
  std::vector<std::string> restartArgs;
};

/// restart.sh: waits (bounded) for waitPid to end, moves, restarts, deletes itself.
std::string swapScript(const SwapPlan& plan);

/// What the windows and kavrix-cli show of the update.
struct UpdateView {
  std::string versionCaption;  ///< "版本 1.0.7" or "有新版本"
  UpdateOffer offer;           ///< the last accepted offer
  bool downloading = false;
  int percent = -1;            ///< -1 until a size is known
  /// Counts of what happened, so a waiter can tell a new outcome from an old one.
  int checks = 0;              ///< check_version replies
  std::string checkText;       ///< the msg of the last one
  int failures = 0;            ///< downloads or checks that failed
  int installs = 0;            ///< builds verified and put in place (or left for the user)
  std::string lastError;       ///< the text of the last failure notice
  std::string verifiedFile;    ///< set when the program folder cannot be written
  bool operator==(const UpdateView&) const = default;
};

class Updater {
public:
  struct Env {
    ClientContext* ctx = nullptr;
    /// Where the program and its q7tunnel are installed, and the program's file name.
    std::filesystem::path programDir;
    std::string programName = "kavrix";
    /// The version of the program being updated; default: this client's.
    std::string version;
    /// The desktop replaces itself through restart.sh and then shuts down; kavrix-cli moves the
    /// files itself and starts nothing.
    bool selfReplace = true;
    std::vector<std::string> restartArgs;
    /// check_version goes out as a user request (its reply shows its msg).
    std::function<bool(const std::string& json)> send;
    /// A mandatory update takes the client offline: the reconnect thread and the tunnel watchdog
    /// keep still (on = true) and the connection is closed.
    std::function<void(bool on)> holdLink;
    std::atomic<int>* tunnelHold = nullptr;
    /// Ends the tunnel program.
    std::function<void()> stopTunnel;
    /// The program's normal shutdown, after restart.sh has been started.
    std::function<void()> shutdown;
    /// Default: the platform's detached spawn.
    std::function<bool(const std::filesystem::path&, const std::vector<std::string>&)> spawn;
    /// Notices; default: the context's notification bar.
    std::function<void(const std::string& text, int colourCode, int seconds)> notice;
    /// Whether the program's folder can be written; default: asks the file system.
    std::function<bool()> writable;
    web::DownloadOptions download;
    std::chrono::milliseconds progressEvery{1000}, verifyPause{1500}, swapPause{1500};
  };

  explicit Updater(Env env);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  StateCell<UpdateView>& view() { return view_; }

  /// Handling update_info (any thread).
  void onUpdateInfo(const json::Json& message);
  /// A version button: on "有新版本" asks confirm (OK starts the download); otherwise sends
  /// check_version.
  void versionClicked(const std::function<void(const std::string& question, std::function<void(bool)> answer)>& confirm);
  /// Sends check_version with the version of the program being updated; false when not sent.
  bool checkVersion();
  /// 更新程序集.开始下载: false when a download already runs or nothing is offered.
  bool startDownload();
  /// 更新程序集.停止下载: cancels a running download and waits for the update's threads.
  void stop();
  /// A check_version reply came (counted for waiters).
  void noteCheckReply(const std::string& msg);

  /// Update-in-progress: a mandatory update started and the client stays offline.
  bool inProgress() const { return inProgress_.load() != 0; }
  /// Where downloads go: the download folder beside the program, or under the working directory
  /// when the program's folder cannot be written.
  std::filesystem::path downloadDir() const;
  bool programDirWritable() const;

private:
  struct Job;
  void fetch(std::shared_ptr<Job> job, std::size_t index);
  void install(std::shared_ptr<Job> job);
  void fail(const std::shared_ptr<Job>& job, std::string_view text);
  void notice(const std::string& text, int colourCode, int seconds);
  int noticeSeconds(bool mandatory) const { return mandatory ? 100 : 10; }

  Env env_;
  StateCell<UpdateView> view_;
  std::atomic<int> inProgress_{0};
  std::mutex mtx_;  ///< guards the members below
  std::shared_ptr<Job> job_;
  std::vector<std::unique_ptr<web::Download>> downloads_;
  std::jthread installer_;
  std::stop_source stopping_;
};

}  // namespace kx::client
