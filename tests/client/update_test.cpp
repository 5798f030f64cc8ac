// The self-update: which update_info is taken how, the digest check, the swap script run for real
// on a stand-in program, and whole updates against a small HTTP server on loopback (download,
// check, swap; a digest mismatch, a 404, a stall, a second start, a folder that cannot be written).
#include "client/update/updater.h"
#include "core/codec/codec.h"
#include "core/codec/file_digest.h"
#include "fixtures.h"

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <thread>

// POSIX leaves this declaration to the program. It has to stand outside the namespaces, or it
// would name a different variable. spawnProcess passes it on, so children get the test's
// environment.
extern char** environ;

namespace kx::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

constexpr auto kLimit = 20s;  // a guard against a hang, never a measure of speed

// The stream is a temporary, closed at the end of its statement, so the bytes are on file before
// the mode is set. Setting the mode explicitly makes it independent of the umask and of a file
// that was there before.
void writeFile(const fs::path& p, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(p, mode);
}

// A file that does not exist reads as an empty string, so a test can poll for content before the
// file is created.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The digest function works on files, so the bytes take a detour through a temporary one. The pid
// in its name keeps parallel test processes apart, but two threads of one process would share it.
// A failed digest gives an empty string.
std::string sha256Hex(const std::string& bytes) {
  const fs::path tmp = fs::temp_directory_path() / ("kx-sha-" + std::to_string(::getpid()));
  writeFile(tmp, bytes);
  const auto d = codec::fileDigests(tmp);
  fs::remove(tmp);
  return d ? d->sha256 : std::string();
}

// Starts argv[0] without a PATH search, so it must be a full path. The pointers refer to the
// caller's strings, and the list must end with a null pointer. Returns -1 on failure; otherwise
// the caller has to reap the child.
pid_t spawnProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kLimit) {
  // The steady clock keeps the limit right if the system time is changed. The predicate is asked
  // before the deadline is looked at, so a result that comes true during the last sleep still
  // counts.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

json::Json offerMessage(const std::map<std::string, std::string>& members) {
  json::Json m = json::Json::object();
  m["type"] = "update_info";
  for (const auto& [k, v] : members) m[k] = v;
  return m;
}

// The client is at 1.0.7 in each case. A missing url or md5 makes the offer broken even when it is
// marked mandatory, and an equal version makes it current even then. The tunnel part counts only
// with both its url and its digest; without one of them the client update still stands.
TEST(UpdateOffers, EachUpdateInfoIsTakenAsItsMembersSay) {
  const std::string md5(32, 'a');
  struct Case {
    const char* what;
    std::map<std::string, std::string> members;
    OfferKind kind;
    bool tunnel;
  } cases[] = {
      {"no url", {{"md5", md5}, {"new", "1.0.8"}, {"is_close", "真"}}, OfferKind::Broken, false},
      {"no md5", {{"url", "http://h/k"}, {"new", "1.0.8"}}, OfferKind::Broken, false},
      {"mandatory", {{"url", "http://h/k"}, {"md5", md5}, {"new", "1.0.8"}, {"is_close", "真"}}, OfferKind::Mandatory, false},
      {"\"true\" is not 真", {{"url", "http://h/k"}, {"md5", md5}, {"new", "1.0.8"}, {"is_close", "true"}}, OfferKind::Optional, false},
      {"same version", {{"url", "http://h/k"}, {"md5", md5}, {"new", "1.0.7"}}, OfferKind::Current, false},
      {"same version, mandatory", {{"url", "http://h/k"}, {"md5", md5}, {"new", "1.0.7"}, {"is_close", "真"}}, OfferKind::Current, false},
      {"with tunnel", {{"url", "http://h/k"}, {"md5", md5}, {"new", "1.0.8"}, {"tunnel_url", "http://h/t"}, {"tunnel_md5", md5}}, OfferKind::Optional, true},
      {"tunnel without digest", {{"url", "http://h/k"}, {"md5", md5}, {"new", "1.0.8"}, {"tunnel_url", "http://h/t"}}, OfferKind::Optional, false},
  };
  for (const auto& c : cases) {
    // A new offer for each case, so tunnel members of an earlier one cannot show through.
    UpdateOffer offer;
    EXPECT_EQ(classifyOffer(offerMessage(c.members), "1.0.7", offer), c.kind) << c.what;
    EXPECT_EQ(offer.hasTunnel(), c.tunnel) << c.what;
  }
}

// An empty sha256 means that only the md5 is compared. When both are given both must match, and a
// file that cannot be found is a mismatch, not an error.
TEST(UpdateOffers, DigestsCompareExactly) {
  TempDir dir;
  const std::string bytes = "new build\n";
  writeFile(dir.path() / "f", bytes);
  const std::string md5 = codec::md5Hex(bytes), sha = sha256Hex(bytes);
  std::string upper = md5;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A digest made of digits alone would be the same in upper case, and the upper-case case would
  // then prove nothing.
  ASSERT_NE(upper, md5);
  struct Case {
    const char* what;
    fs::path file;
    std::string md5, sha256;
    bool match;
  } cases[] = {
      {"md5 alone", dir.path() / "f", md5, "", true},
      {"md5 and sha256", dir.path() / "f", md5, sha, true},
      {"upper-case md5 never matches", dir.path() / "f", upper, "", false},
      {"sha256 differs", dir.path() / "f", md5, std::string(64, '0'), false},
      {"other md5", dir.path() / "f", codec::md5Hex("old"), "", false},
      {"missing file", dir.path() / "none", md5, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fileMatchesDigests(c.file, c.md5, c.sha256), c.match) << c.what;
}

// restart.sh as the shell runs it: it waits for the process, moves the new build over the stand-in
// keeping its mode, starts it with its arguments and deletes itself.
TEST(SwapScript, WaitsForThePidThenReplacesRestartsAndDeletesItself) {
  TempDir dir;
  // The quote and the space in the target path, like the space in the argument below, break the
  // script unless it quotes them for the shell.
  const fs::path old = dir.path() / "it's kavrix", fresh = dir.path() / "download" / "new_kavrix";
  fs::create_directories(fresh.parent_path());
  writeFile(old, "#!/bin/sh\necho old > \"$(dirname \"$0\")/started\"\n", fs::perms(0750));
  // The new build comes without a run bit, as a download would. Only if the script keeps the old
  // file's 0750 can it be started. It also writes its arguments, so the result tells which build
  // ran and with what.
  writeFile(fresh, "#!/bin/sh\necho \"new $*\" > \"$(dirname \"$0\")/started\"\n", fs::perms(0644));
  // Stands in for the running client. It sleeps far longer than the test needs and is killed once
  // the waiting has been checked.
  const pid_t client = spawnProcess({"/bin/sleep", "60"});
  ASSERT_GT(client, 0);

  SwapPlan plan;
  plan.waitPid = client;
  plan.moves = {{fresh, old}};
  plan.restart = old;
  plan.restartArgs = {"--workdir", "/tmp/a b"};
  const fs::path script = dir.path() / "restart.sh";
  writeFile(script, swapScript(plan), fs::perms(0700));
  const pid_t sh = spawnProcess({"/bin/sh", script.string()});
  ASSERT_GT(sh, 0);

  // Gives a script that does not wait the time to show it. A slow machine cannot make the checks
  // below fail, because the client is still alive.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fs::exists(fresh)) << "nothing moves while the client runs";
  EXPECT_NE(readFile(old).find("old"), std::string::npos);

  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);  // reaped: a zombie still answers kill -0
  // Polled, since the move and the restart happen in another process. Until the new build has
  // written its line, the read gives an empty or partial text and is repeated.
  EXPECT_TRUE(eventually([&] { return readFile(dir.path() / "started") == "new --workdir /tmp/a b\n"; }))
      << readFile(dir.path() / "started");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(fs::status(old).permissions(), fs::perms(0750)) << "the run bit and the rest of the mode stay";
  EXPECT_TRUE(eventually([&] { return !fs::exists(script); })) << "the script deletes itself";
  ::waitpid(sh, nullptr, 0);
}

/// Builds served over loopback HTTP by path; a path can be made to stall after half its body.
class BuildServer {
public:
  // The route is set before the server listens, and the constructor returns only once it is
  // running, so the port is known and requests are answered from the first url() on.
  BuildServer() {
    http_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      bool stall = false;
      {
        // Requests are handled on the server's own threads while a test may call put(). The body
        // is copied under the lock, so sending it does not hold the lock.
        std::lock_guard lock(mtx_);
        const auto it = files_.find(req.path);
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        body = it->second;
        stall = stalls_.count(req.path) != 0;
      }
      if (!stall) return res.set_content(body, "application/octet-stream");
      // The full length is announced, but the first call sends only half. The next call, at a
      // non-zero offset, waits until the server closes or 30 s pass, then breaks off the transfer.
      // The body is captured by value because the provider runs after the handler has returned.
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(body.data(), body.size() / 2);
                                 std::unique_lock lock(mtx_);
                                 cv_.wait_for(lock, 30s, [this] { return closing_; });
                                 return false;
                               });
    });
    // The system picks a free port, so test runs side by side do not collide.
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~BuildServer() {
    {
      // The flag is set and announced before the server is stopped. Otherwise a stalled transfer
      // would sit out its 30 s and the join would wait for it.
      std::lock_guard lock(mtx_);
      closing_ = true;
    }
    cv_.notify_all();
    http_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // A second put on a path replaces its body, but a path once marked as stalling stays so.
  void put(const std::string& path, std::string body, bool stall = false) {
    std::lock_guard lock(mtx_);
    files_[path] = std::move(body);
    if (stall) stalls_.insert(path);
  }

private:
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mtx_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::map<std::string, std::string> files_;
  std::set<std::string> stalls_;
};

// Runs a real Updater with real downloads and files, while its ways out to the rest of the client
// are hooks that count or record. Nothing is spawned or shut down, so a test can look at the state
// an update leaves behind.
class UpdaterRig : public ::testing::Test {
protected:
  void SetUp() override {
    // The context is created from this directory, so the deployment has to be in place first.
    testing::writeTestDeploy(run_.path(), "127.0.0.1");
    std::string error;
    ctx_ = ClientContext::create(run_.path(), ui_, nullptr, error);
    ASSERT_TRUE(ctx_) << error;
    // Plain text is enough for both programs, since the spawn hook only records and neither is
    // ever executed.
    writeFile(program(), "old kavrix", fs::perms(0755));
    writeFile(install_.path() / "q7tunnel", "old tunnel", fs::perms(0755));
  }
  void TearDown() override {
    // The hooks use members declared after updater_, which are destroyed before it. Stopping the
    // updater here ends its work while they still exist.
    if (updater_) updater_->stop();
    fs::permissions(install_.path(), fs::perms(0755));
  }

  fs::path program() const { return install_.path() / "kavrix"; }

  // Replaces the current updater, so counts in its view start again from 0, while the rig's own
  // counters carry on. With selfReplace the swap goes through restart.sh; without it the updater
  // puts the new build in place itself.
  Updater& make(bool selfReplace = true) {
    Updater::Env env;
    env.ctx = ctx_.get();
    env.programDir = install_.path();
    env.selfReplace = selfReplace;
    env.restartArgs = {"--workdir", run_.path().string()};
    // Hooks can be called from the update thread while the test reads the results, hence the lock
    // here and the atomics below.
    env.send = [this](const std::string& r) {
      std::lock_guard lock(mtx_);
      sent_.push_back(r);
      return true;
    };
    env.holdLink = [this](bool on) { held_ = on; };
    env.tunnelHold = &tunnelHold_;
    env.stopTunnel = [this] { ++tunnelStops_; };
    env.shutdown = [this] { ++shutdowns_; };
    env.spawn = [this](const fs::path& exe, const std::vector<std::string>& args) {
      std::lock_guard lock(mtx_);
      spawned_.push_back(exe.string());
      for (const auto& a : args) spawned_.push_back(a);
      return true;
    };
    // Answered by a flag instead of real folder modes, which would not hold back a test run as
    // root.
    env.writable = [this] { return writable_.load(); };
    // Short enough that the stall case ends after about a second, long before the server's 30 s.
    env.download.stallTimeoutMs = 1000;
    // No pauses between the steps, so the tests do not wait for notices to be read.
    env.verifyPause = env.swapPause = 0ms;
    updater_ = std::make_unique<Updater>(std::move(env));
    return *updater_;
  }

  /// Publishes a build on the server and offers it.
  void offer(const std::string& body, bool mandatory, std::string md5 = {}, const std::string& tunnel = {}) {
    // The build must be on the server before the offer is made, because a mandatory one starts
    // downloading at once. An empty md5 argument means the right digest; a given one is offered as
    // it is, while the sha256 always fits the body.
    server_.put("/k", body);
    std::map<std::string, std::string> m{{"url", server_.url("/k")},
                                         {"md5", md5.empty() ? codec::md5Hex(body) : md5},
                                         {"sha256", sha256Hex(body)},
                                         {"new", "1.0.8"},
                                         {"is_close", mandatory ? "真" : "假"}};
    if (!tunnel.empty()) {
      server_.put("/t", tunnel);
      m["tunnel_url"] = server_.url("/t");
      m["tunnel_md5"] = codec::md5Hex(tunnel);
    }
    updater_->onUpdateInfo(offerMessage(m));
  }

  // Takes the counts from before the attempt and waits until the view is idle and one of them has
  // grown: (0, 0) for a first attempt, (1, 0) after one failure. Being idle alone would not do, as
  // the view is also idle before a start. False means the limit ran out.
  bool settled(int failures, int installs) {
    return updater_->view().waitFor(
        [&](const UpdateView& v) { return !v.downloading && (v.failures > failures || v.installs > installs); }, kLimit);
  }

  std::vector<std::string> noticeTexts() const {
    std::vector<std::string> out;
    for (const auto& n : ui_.notices()) out.push_back(n.text);
    return out;
  }
  bool noticed(std::string_view text) const {
    for (const auto& t : noticeTexts())
      if (t == text) return true;
    return false;
  }

  TempDir run_, install_;
  testing::RecordingUi ui_;
  std::unique_ptr<ClientContext> ctx_;
  BuildServer server_;
  std::unique_ptr<Updater> updater_;
  std::mutex mtx_;
  std::vector<std::string> sent_, spawned_;
  std::atomic<bool> held_{false}, writable_{true};
  std::atomic<int> tunnelHold_{0}, tunnelStops_{0}, shutdowns_{0};
};

TEST_F(UpdaterRig, OptionalOfferMarksTheButtonAndTheConfirmedClickSwapsThroughTheScript) {
  Updater& u = make();
  // With nothing offered a click only asks the server for the version, so no question callback is
  // needed.
  u.versionClicked({});
  {
    std::lock_guard lock(mtx_);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0], R"({"type":"check_version","version":"1.0.7"})");
  }
  const std::string build = std::string(300000, 'k');
  offer(build, false, {}, "new tunnel");
  EXPECT_EQ(u.view().get().versionCaption, "有新版本");
  EXPECT_FALSE(u.view().get().downloading) << "an optional offer waits for the user";

  std::string asked;
  // The updater hands over the question and a callback for the answer. Refusing keeps the offer,
  // so the next click asks again and can go ahead.
  u.versionClicked([&](const std::string& q, std::function<void(bool)> answer) {
    asked = q;
    answer(false);
  });
  EXPECT_EQ(asked, "确认要更新软件吗？");
  EXPECT_FALSE(u.view().get().downloading) << "取消 starts nothing";

  u.versionClicked([](const std::string&, std::function<void(bool)> answer) { answer(true); });
  ASSERT_TRUE(settled(0, 0)) << ::testing::PrintToString(noticeTexts());
  // An install is counted once the swap has been handed to the script, although the program file
  // itself is still the old one.
  EXPECT_EQ(u.view().get().installs, 1);
  // The close follows the view's last update on the update thread.
  EXPECT_TRUE(eventually([&] { return shutdowns_.load() == 1; })) << "the client closes once the script runs";
  EXPECT_EQ(tunnelStops_.load(), 1) << "a release with a tunnel build stops the tunnel program first";
  EXPECT_EQ(tunnelHold_.load(), 1) << "and the watchdog does not bring the old one back";
  EXPECT_FALSE(held_.load()) << "an optional update leaves the link alone";
  const fs::path script = install_.path() / "restart.sh";
  {
    std::lock_guard lock(mtx_);
    // The whole list is compared: one start, of the shell with the script as its only argument.
    EXPECT_EQ(spawned_, (std::vector<std::string>{"/bin/sh", script.string()}));
  }
  const std::string text = readFile(script);
  // The script has to wait for this very process, since the program it replaces is the one running
  // the updater.
  EXPECT_NE(text.find("kill -0 " + std::to_string(::getpid())), std::string::npos) << text;
  EXPECT_NE(text.find("new_q7tunnel"), std::string::npos) << text;
  EXPECT_EQ(readFile(install_.path() / "download" / "new_kavrix"), build);
  EXPECT_EQ(readFile(program()), "old kavrix") << "the running program is replaced only by the script";
  EXPECT_TRUE(noticed("正在校验更新文件"));
  EXPECT_TRUE(noticed("更新成功，准备重启软件"));
  for (const auto& t : noticeTexts()) EXPECT_EQ(t.find("进度：100 %"), std::string::npos) << "100 % shows no notice";
}

TEST_F(UpdaterRig, MandatoryOfferTakesTheClientOfflineAndDownloadsAtOnce) {
  // Without self-replacement the updater swaps the file directly, so the new content can be read
  // back without running a script.
  Updater& u = make(false);
  offer("mandatory build", true);
  // The holds are already set when onUpdateInfo returns, so they are checked without waiting.
  EXPECT_TRUE(held_.load()) << "the reconnect thread keeps still";
  EXPECT_EQ(tunnelHold_.load(), 1) << "and so does the watchdog";
  EXPECT_GE(tunnelStops_.load(), 1);
  EXPECT_TRUE(u.inProgress());
  EXPECT_FALSE(u.startDownload()) << "a second start while one runs is ignored";
  ASSERT_TRUE(settled(0, 0)) << ::testing::PrintToString(noticeTexts());
  EXPECT_EQ(readFile(program()), "mandatory build");
  // The replaced program keeps its mode; without the run bit it could not be started again.
  EXPECT_EQ(fs::status(program()).permissions(), fs::perms(0755));
  ASSERT_FALSE(ui_.notices().empty());
  // The first notice tells the user why the client went offline, ahead of those about progress.
  EXPECT_EQ(ui_.notices().front().text, "软件版本过旧，正在下载新版本，准备中");
  EXPECT_EQ(ui_.notices().front().seconds, 100);
}

TEST_F(UpdaterRig, FailedUpdatesLeaveTheProgramUntouched) {
  struct Case {
    const char* what;
    // A function, so that the offer is made inside the loop and reaches the updater created for
    // that case.
    std::function<void()> publish;
    const char* notice;
  } cases[] = {
      {"digest mismatch", [this] { offer("tampered", false, codec::md5Hex("genuine")); },
       "文件校验异常，请尝试重启软件解决问题"},
      {"upper-case md5",
       [this] {
         std::string md5 = codec::md5Hex("build");
         for (char& c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         offer("build", false, md5);
       },
       "文件校验异常，请尝试重启软件解决问题"},
      {"404",
       [this] {
         // Built by hand, since offer() would put a body on the server and this path must have
         // none.
         updater_->onUpdateInfo(offerMessage({{"url", server_.url("/missing")}, {"md5", codec::md5Hex("x")}, {"new", "1.0.8"}}));
       },
       "获取下载文件失败，请尝试重启软件解决问题"},
      {"stall",
       [this] {
         const std::string body(200000, 's');
         // 100000 of the 200000 bytes arrive and then nothing, so the stall limit of 1000 ms ends
         // the download. The user sees the same notice as for a 404.
         server_.put("/slow", body, true);
         updater_->onUpdateInfo(offerMessage({{"url", server_.url("/slow")}, {"md5", codec::md5Hex(body)}, {"new", "1.0.8"}}));
       },
       "获取下载文件失败，请尝试重启软件解决问题"},
  };
  for (const auto& c : cases) {
    // The recorder is shared by all cases, and an old notice would satisfy the check for the same
    // text.
    ui_.clear();
    Updater& u = make(false);
    c.publish();
    // These offers are optional, so nothing is downloaded until it is asked for.
    ASSERT_TRUE(u.startDownload()) << c.what;
    ASSERT_TRUE(settled(0, 0)) << c.what;
    EXPECT_EQ(u.view().get().failures, 1) << c.what;
    EXPECT_TRUE(noticed(c.notice)) << c.what << ": " << ::testing::PrintToString(noticeTexts());
    EXPECT_EQ(readFile(program()), "old kavrix") << c.what;
    EXPECT_FALSE(fs::exists(install_.path() / "download" / "new_kavrix")) << c.what << ": no unchecked file stays";
    EXPECT_EQ(shutdowns_.load(), 0) << c.what;
    EXPECT_TRUE(u.startDownload()) << c.what << ": a failed attempt can be started again";
    // Lets the second attempt finish before the next case clears the notices and replaces the
    // updater. Its outcome is not checked.
    settled(1, 0);
  }
}

TEST_F(UpdaterRig, ProgramFolderThatCannotBeWrittenKeepsTheVerifiedBuildAside) {
  // The offer and the download go on as usual; the folder matters only for where the build is kept
  // and whether it is swapped in.
  writable_ = false;
  Updater& u = make();
  offer("system build", false);
  ASSERT_TRUE(u.startDownload());
  ASSERT_TRUE(settled(0, 0));
  // The build goes under the run directory, since not even a download folder may be created beside
  // the program.
  const fs::path kept = run_.path() / "kavrix" / "download" / "new_kavrix";
  EXPECT_EQ(u.view().get().verifiedFile, kept.string());
  EXPECT_EQ(readFile(kept), "system build");
  EXPECT_EQ(readFile(program()), "old kavrix");
  EXPECT_FALSE(fs::exists(install_.path() / "download"));
  EXPECT_FALSE(fs::exists(install_.path() / "restart.sh"));
  EXPECT_EQ(shutdowns_.load(), 0);
  // One box has to name the kept file and point to the package manager, because the client cannot
  // finish this update itself.
  ASSERT_EQ(ui_.boxes().size(), 1u);
  EXPECT_NE(ui_.boxes()[0].text.find(kept.string()), std::string::npos) << ui_.boxes()[0].text;
  EXPECT_NE(ui_.boxes()[0].text.find("软件包管理器"), std::string::npos) << ui_.boxes()[0].text;
}

TEST_F(UpdaterRig, BrokenOfferOnlyShowsItsBox) {
  Updater& u = make();
  // Marked mandatory but without an md5: being broken comes first, so the link is not held and the
  // caption does not change.
  u.onUpdateInfo(offerMessage({{"url", server_.url("/k")}, {"new", "1.0.8"}, {"is_close", "真"}}));
  ASSERT_EQ(ui_.boxes().size(), 1u);
  EXPECT_EQ(ui_.boxes()[0].text, "更新信息有误无法进行更新，请联系客服处理");
  EXPECT_FALSE(held_.load());
  EXPECT_EQ(u.view().get().versionCaption, "版本 1.0.7");
  // The broken offer is not kept, so a later start has nothing to download.
  EXPECT_FALSE(u.startDownload()) << "nothing was offered";
}

}  // namespace
}  // namespace kx::client
