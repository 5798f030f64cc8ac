// The self-update and the crash report against a real kavrix-service (each test on its own
// 127.0.21.x): builds published with `release add`, taken by kavrix-cli update in a program
// folder of its own, a mandatory one at the client core, failed downloads, and a crash dump
// uploaded with the profile request.
#include "client/account/account_monitor.h"
#include "client/app/client_app.h"
#include "core/codec/codec.h"
#include "fixtures.h"
#include "service_process.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

namespace kx::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using client::LoginView;

// The stream is a temporary, so it is flushed and closed at the end of its own statement, before
// the mode is set. Setting the mode afterwards gives the exact bits asked for, whatever the umask.
// An existing file is cut to nothing first, which lets a test overwrite a build in place.
void writeFile(const fs::path& p, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(p, mode);
}

/// A stand-in desktop program that carries its version as the real one does.
std::string standIn(const std::string& version) {
  // The shell stops at "exit 0", so the marker line with its NUL byte, and whatever a test appends
  // after it, is never run as script.
  return "#!/bin/sh\necho kavrix " + version + "\nexit 0\n# KXVERSION:" + version + std::string(1, '\0') + "\n";
}

// Collects what the client showed its user, to go into the message of a failed assertion.
std::string seen(const client::testing::RecordingUi& ui) {
  std::string out;
  for (const auto& b : ui.boxes()) out += "\n  box: " + b.text;
  for (const auto& n : ui.notices()) out += "\n  notice: " + n.text;
  return out;
}

// Takes the arguments after the service folder in command-line order: the build's path, its
// version, then options such as --mandatory. The service keeps running meanwhile, and callers
// expect 0 back.
int publish(const Service& s, const std::vector<std::string>& extra, std::string& out) {
  std::vector<std::string> argv{KX_SERVICE_BIN, "release", "add", "--dir", s.dir().string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run(argv, out);
}

/// A program folder of its own: kavrix-cli with a stand-in kavrix and q7tunnel beside it, and a
/// run directory with the service's deploy.ini.
class Install {
public:
  // The service folder must already hold deploy.ini, since copy_file throws when its source is
  // absent. Version 1.0.7 is the baseline: tests compare the program with standIn("1.0.7") to
  // prove that nothing was replaced.
  explicit Install(const Service& s) {
    fs::copy_file(KX_CLI_BIN, cli());
    fs::permissions(cli(), fs::perms(0755));
    writeFile(program(), standIn("1.0.7"), fs::perms(0755));
    writeFile(dir_.path() / "q7tunnel", "old tunnel", fs::perms(0755));
    fs::copy_file(s.dir() / "deploy.ini", run_.path() / "deploy.ini");
  }
  fs::path cli() const { return dir_.path() / "kavrix-cli"; }
  const fs::path& runDir() const { return run_.path(); }
  fs::path program() const { return dir_.path() / "kavrix"; }
  const fs::path& dir() const { return dir_.path(); }
  // Gives 0 both when a build was installed and when there was nothing newer, so callers must read
  // the output to tell these apart; a failed download gives 1.
  int update(std::string& out, bool check = false) const {
    std::vector<std::string> argv{cli().string(), "--workdir", run_.path().string(), "update"};
    if (check) argv.push_back("--check");
    return run(argv, out);
  }

private:
  client::testing::TempDir dir_, run_;
};

TEST(Update, CliTakesAnOptionalReleaseFromTheService) {
  Service s("127.0.21.1");
  s.start();
  Install install(s);
  const fs::path builds = s.dir() / "incoming";
  fs::create_directories(builds);
  // The padding comes after "exit 0", so this build of more than 100,000 bytes still runs and
  // prints its version.
  const std::string next = standIn("1.0.8") + std::string(100000, '#');
  // Published with mode 0644, so the 0755 expected after the update cannot have come from this
  // file.
  writeFile(builds / "kavrix", next);
  writeFile(builds / "q7tunnel", "new tunnel");
  std::string out;
  ASSERT_EQ(publish(s, {(builds / "kavrix").string(), "1.0.8", "--tunnel", (builds / "q7tunnel").string()}, out), 0)
      << out;

  // The check has to run before the real update, while the program is still 1.0.7 and there is
  // something to report.
  ASSERT_EQ(install.update(out, true), 0) << out;
  EXPECT_NE(out.find("1.0.8"), std::string::npos) << out;
  EXPECT_EQ(readFile(install.program()), standIn("1.0.7")) << "--check changes nothing";

  ASSERT_EQ(install.update(out), 0) << out;
  EXPECT_NE(out.find("kavrix 已更新到版本 1.0.8"), std::string::npos) << out;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two builds of 100 kB.
  EXPECT_TRUE(readFile(install.program()) == next);
  EXPECT_EQ(fs::status(install.program()).permissions(), fs::perms(0755)) << "the run bit stays";
  EXPECT_EQ(readFile(install.dir() / "q7tunnel"), "new tunnel");
  std::string ran;
  EXPECT_EQ(run({install.program().string()}, ran), 0);
  EXPECT_EQ(ran, "kavrix 1.0.8\n") << "the new build runs from its place";

  ASSERT_EQ(install.update(out), 0) << out;
  EXPECT_NE(out.find("当前已是最新版本"), std::string::npos) << "the updated program asks as 1.0.8: " << out;
}

TEST(Update, OtherCliCommandsOnlyTellOfAMandatoryRelease) {
  Service s("127.0.21.5");
  s.start();
  Install install(s);
  std::string out;
  const std::string workdir = install.runDir().string();
  // The login comes before the release is published, so "rooms" is the first command that can meet
  // it. The password is passed apart from the argument list.
  ASSERT_EQ(run({install.cli().string(), "--workdir", workdir, "login", s.demoUser(), "--device", "new"}, out,
                  s.demoPassword() + "\n"),
            0)
      << out;
  const fs::path builds = s.dir() / "incoming";
  fs::create_directories(builds);
  writeFile(builds / "kavrix", standIn("1.0.8"));
  ASSERT_EQ(publish(s, {(builds / "kavrix").string(), "1.0.8", "--mandatory"}, out), 0) << out;

  // A script listing rooms must not find the program replaced under it.
  ASSERT_EQ(run({install.cli().string(), "--workdir", workdir, "rooms"}, out), 0) << out;
  EXPECT_NE(out.find("有新版本 1.0.8，运行 kavrix-cli update 安装"), std::string::npos) << out;
  EXPECT_EQ(readFile(install.program()), standIn("1.0.7"));
  EXPECT_FALSE(fs::exists(install.runDir() / "download") && !fs::is_empty(install.runDir() / "download"));
}

TEST(Update, FailedDownloadsLeaveTheProgramAsItWas) {
  Service s("127.0.21.2");
  s.start();
  Install install(s);
  const fs::path builds = s.dir() / "incoming";
  fs::create_directories(builds);
  writeFile(builds / "kavrix", standIn("1.0.8"));
  std::string out;
  ASSERT_EQ(publish(s, {(builds / "kavrix").string(), "1.0.8"}, out), 0) << out;
  // The service's own copy of the published build. Changing it here goes round `release add`, so
  // the release stays on offer while its file no longer fits.
  const fs::path stored = s.dir() / "releases" / "1.0.8" / "kavrix";
  struct Case {
    const char* what;
    std::function<void()> spoil;
    // The two texts differ, so a case passes only if the update failed for the intended reason.
    const char* notice;
  } cases[] = {
      // Same length, other bytes: only the digest can tell.
      {"digest mismatch", [&] { writeFile(stored, standIn("1.0.9"), fs::perms(0600)); }, "文件校验异常，请尝试重启软件解决问题"},
      {"404", [&] { fs::remove(stored); }, "获取下载文件失败，请尝试重启软件解决问题"},
  };
  // Both cases spoil the same stored file without publishing again. The second relies on the first
  // having left the program at 1.0.7, or there would be no update left to try.
  for (const auto& c : cases) {
    c.spoil();
    EXPECT_EQ(install.update(out), 1) << c.what << ": " << out;
    EXPECT_NE(out.find(c.notice), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(readFile(install.program()), standIn("1.0.7")) << c.what;
    EXPECT_FALSE(fs::exists(install.dir() / "download" / "new_kavrix")) << c.what;
  }
}

TEST(Update, MandatoryReleaseTakesTheClientOfflineAndHandsOverToTheScript) {
  Service s("127.0.21.3");
  s.start();
  client::testing::TempDir programDir, runDir;
  writeFile(programDir.path() / "kavrix", "old", fs::perms(0755));
  fs::copy_file(s.dir() / "deploy.ini", runDir.path() / "deploy.ini");
  const fs::path builds = s.dir() / "incoming";
  fs::create_directories(builds);
  writeFile(builds / "kavrix", "forced build");
  std::string out;

  client::testing::RecordingUi ui;
  std::string error;
  auto ctx = client::ClientContext::create(runDir.path(), ui, platform::makePlatform(), error);
  ASSERT_TRUE(ctx) << error;
  // The hooks below may be called from the app's threads while the test reads these, hence the
  // atomics and the mutex. They are declared before the app so that they outlive it.
  std::atomic<int> tunnelHold{0}, tunnelStops{0}, shutdowns{0};
  std::mutex mtx;
  std::vector<std::string> spawned;
  client::ClientAppOptions o;
  o.installDir = programDir.path();
  o.clientExe = programDir.path() / "kavrix";
  o.update.tunnelHold = &tunnelHold;
  o.update.stopTunnel = [&] { ++tunnelStops; };
  o.update.shutdown = [&] { ++shutdowns; };
  // Records the program and its arguments as one list and reports success without starting
  // anything, so the restart script never runs during the test.
  o.update.spawn = [&](const fs::path& exe, const std::vector<std::string>& args) {
    std::lock_guard lock(mtx);
    spawned = {exe.string()};
    spawned.insert(spawned.end(), args.begin(), args.end());
    return true;
  };
  client::ClientApp app(*ctx, std::move(o));
  app.start();
  // Publishing waits for the first authentication reply, so the release appears to a client that
  // is already connected.
  ASSERT_TRUE(app.login().view().waitFor([](const LoginView& v) { return v.authReplies > 0; }, 20s));

  ASSERT_EQ(publish(s, {(builds / "kavrix").string(), "1.0.8", "--mandatory"}, out), 0) << out;
  auto& view = app.updater().view();
  // A failure ends the wait as well, so the next check reports it at once instead of after 30
  // seconds.
  ASSERT_TRUE(view.waitFor([](const client::UpdateView& v) { return v.installs > 0 || v.failures > 0; }, 30s));
  EXPECT_EQ(view.get().installs, 1);
  // The hand-over (script started, client told to close) follows the install's notice.
  for (int i = 0; i < 200 && shutdowns.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  // The loop above gives up after 200 × 50 ms = 10 s. The update still counts as in progress after
  // the install, as does the hold on the tunnel.
  EXPECT_TRUE(app.updater().inProgress());
  EXPECT_EQ(tunnelHold.load(), 1);
  EXPECT_GE(tunnelStops.load(), 1) << "the tunnel program is ended";
  EXPECT_EQ(shutdowns.load(), 1);
  {
    std::lock_guard lock(mtx);
    // The script is an argument to /bin/sh, so it needs no run bit of its own.
    EXPECT_EQ(spawned, (std::vector<std::string>{"/bin/sh", (programDir.path() / "restart.sh").string()}));
  }
  // The new build is only laid ready here; with the script not run, nothing has moved it into
  // place.
  EXPECT_EQ(readFile(programDir.path() / "download" / "new_kavrix"), "forced build");
  // Offline until restarted: the reconnect thread passes every second and opens nothing.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(app.link().isConnected());
  // The single connection is the one from before the update; a reconnect would make it 2.
  EXPECT_EQ(app.link().connectionCount(), 1u);
  app.close({.stopTunnel = false});
}

TEST(CrashReport, UploadedWithTheProfileAndListedByAdmin) {
  Service s("127.0.21.4");
  s.start();
  client::testing::TempDir runDir;
  fs::copy_file(s.dir() / "deploy.ini", runDir.path() / "deploy.ini");
  client::testing::RecordingUi ui;
  std::string error;
  auto ctx = client::ClientContext::create(runDir.path(), ui, platform::makePlatform(), error);
  ASSERT_TRUE(ctx) << error;
  client::ClientAppOptions o;
  // Without the periodic senders, the request sent by hand below is the one that picks up the
  // report.
  o.monitors = false;
  client::ClientApp app(*ctx, std::move(o));
  app.start();
  auto& login = app.login();
  ASSERT_TRUE(login.view().waitFor([](const LoginView& v) { return v.authReplies > 0; }, 20s));
  login.showWindow(true);
  login.view().update([&](LoginView& v) {
    v.account = s.demoUser();
    v.password = s.demoPassword();
    v.deviceLabel = "new";
  });
  ASSERT_TRUE(login.pressLogin());
  // The reply is handled whole (the device code comes after the token) before anything is sent.
  ASSERT_TRUE(login.view().waitFor([](const LoginView& v) { return v.loginReplies > 0 && v.loginSettled(); }, 20s));
  // A refused login also produces a reply, so success is checked separately from the wait.
  ASSERT_TRUE(login.view().get().loggedIn()) << seen(ui);

  // The space ends the \x8b escape. The text is 25 bytes long, the size the listing must show.
  const std::string report = "\x1f\x8b gzip of a crash report";
  // The file must exist before userInfoRequest is called with this folder, or the request would
  // have no report to carry.
  writeFile(ctx->workDir() / "kavrix_crash.dmp", report);
  // What the account monitor sends every 30 seconds.
  ASSERT_TRUE(app.link().sendAuthenticated(login.identity(), client::userInfoRequest(ctx->workDir()), true));
  EXPECT_FALSE(fs::exists(ctx->workDir() / "kavrix_crash.dmp")) << "a report is sent once";
  std::string listing;
  // The service handles the upload in its own time, so the listing is fetched again until the MD5
  // of the report's bytes turns up.
  ASSERT_TRUE(eventually([&] {
    return s.admin({"crashes"}, listing) == 0 && listing.find(codec::md5Hex(report)) != std::string::npos;
  })) << listing << seen(ui) << readFile(s.dir() / "service.log");
  // One row must hold user, device code and size side by side, which ties the report to this login
  // and not merely to some upload.
  EXPECT_NE(listing.find("  " + s.demoUser() + "  " + login.view().get().deviceCode + "  " +
                         std::to_string(report.size()) + "  "),
            std::string::npos)
      << listing;
  app.close({.stopTunnel = false});
}

}  // namespace
}  // namespace kx::e2e
