// The tunnel program's control: the pid-file watchdog and its countdown, starting the installed
// program for the run directory, restarting it and its autostart entry; against a platform double, so no
// real process is started.
#include "client/rooms/tunnel_control.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>

namespace kx::client {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One setAutostart call, argument by argument. The defaulted comparison lets a test check the
// whole list at once, so an extra call, another order or a single wrong flag fails it.
struct AutostartCall {
  std::string id, name;
  fs::path exe;
  bool on = false, machineWide = false;
  std::vector<std::string> args;
  bool operator==(const AutostartCall&) const = default;
};

// Answers process queries from the processes map and records starts, stops and autostart calls in
// order. A recorded start adds nothing to the map and writes no pid file, so to the watchdog the
// program still looks absent afterwards.
class FakePlatform : public platform::Platform {
public:
  // The fixed id 77 lets the restart test see that the platform's answer is handed through
  // unchanged.
  std::vector<int> stopTunnelProgram(const fs::path& runDir) override {
    stops.push_back(runDir);
    return {77};
  }
  std::string osName() override { return "test"; }
  long processId() override { return 1; }
  bool processExists(long pid) override { return processes.count(pid) != 0; }
  // Reads the same map as processExists, so a pid can be alive under another program's name. An
  // unknown pid gives an empty name.
  std::string processName(long pid) override {
    auto it = processes.find(pid);
    return it == processes.end() ? std::string() : it->second;
  }
  bool spawnDetached(const fs::path& exe, const std::vector<std::string>& args) override {
    spawned.push_back(exe);
    spawnArgs.push_back(args);
    return true;
  }
  std::string fileVersion(const fs::path&) override { return version; }
  bool setAutostart(const std::string& id, const std::string& name, const fs::path& exe, bool on,
                    bool machineWide, const std::vector<std::string>& args) override {
    autostart.push_back({id, name, exe, on, machineWide, args});
    return true;
  }

  std::map<long, std::string> processes;
  std::vector<fs::path> spawned, stops;
  std::vector<std::vector<std::string>> spawnArgs;
  std::vector<AutostartCall> autostart;
  std::string version = "1.0.7";
};

class TunnelControlTest : public ::testing::Test {
protected:
  TunnelControlTest() {
    fs::create_directories(run.path() / "kavrix");
    fs::create_directories(install.path());
  }
  // Built on first use, so a test can set the platform or the code beforehand, and built anew
  // after control_.reset(). The callback reads the code member at each call, so later changes to
  // it are seen too.
  TunnelControl& control() {
    if (!control_)
      control_ = std::make_unique<TunnelControl>(
          TunnelControl::Paths{run.path(), install.path(), install.path() / "kavrix"}, platform,
          [this] { return code; });
    return *control_;
  }
  std::string status() { return control().view().get().status; }
  void writePid(const std::string& text) { std::ofstream(control().pidFile()) << text; }
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) control().watchdogTick();
  }

  TempDir run, install;
  FakePlatform platform;
  std::string code = "ABCDEFGH12345678ZYXWVUTS";
  // Declared last and so destroyed first, while the code string its callback reads still exists.
  std::unique_ptr<TunnelControl> control_;
};

// Tick 1 shows 9, ticks 2 to 10 show 8 down to 0, and tick 11 starts the program and puts the
// counter back to 0.
TEST_F(TunnelControlTest, CountsDownTenSecondsAndStartsOnTheEleventhTick) {
  tick();
  EXPECT_EQ(status(), "未运行，将在 9 秒后启动");
  for (int left = 8; left >= 0; --left) {
    tick();
    EXPECT_EQ(status(), "未运行，将在 " + std::to_string(left) + " 秒后启动");
    EXPECT_TRUE(platform.spawned.empty());
  }
  tick();
  ASSERT_EQ(platform.spawned.size(), 1u);
  EXPECT_EQ(platform.spawned[0], install.path() / "q7tunnel");
  EXPECT_EQ(control().countdownCounter(), 0);
  // Still no pid file: the next round starts from 9 again.
  tick();
  EXPECT_EQ(status(), "未运行，将在 9 秒后启动");
}

TEST_F(TunnelControlTest, LivePidFileShowsTheIdAndResetsTheCountdown) {
  // Four ticks leave the countdown at 6, so the 0 checked below can only come from a reset.
  tick(4);
  platform.processes[4242] = "q7tunnel";
  // The line break after the number must neither spoil the parsing nor show up in the status.
  writePid("4242\n");
  tick();
  EXPECT_EQ(status(), "运行中，进程ID：4242");
  EXPECT_EQ(control().countdownCounter(), 0);
  EXPECT_TRUE(fs::exists(control().pidFile()));
  EXPECT_TRUE(platform.spawned.empty());
}

TEST_F(TunnelControlTest, StalePidFilesAreDeletedAndTheCountdownFollows) {
  struct Case {
    const char* what;
    std::string content;
    std::map<long, std::string> processes;
  };
  // A pid counts as live only if the process exists and is named q7tunnel. In the "junk" case pid
  // 0 carries that name, which catches a parser that turns bad text into 0 and then finds a match.
  const std::vector<Case> cases = {
      {"dead process", "4242", {}},
      {"id reused by another program", "4242", {{4242, "bash"}}},
      {"not a number", "junk", {{0, "q7tunnel"}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform.processes = c.processes;
    writePid(c.content);
    tick();
    // The tick that finds a stale file still reports its raw text as running and only deletes the
    // file. The countdown shows one tick later.
    EXPECT_EQ(status(), "运行中，进程ID：" + c.content);
    EXPECT_FALSE(fs::exists(control().pidFile()));
    tick();
    EXPECT_EQ(status(), "未运行，将在 9 秒后启动");
    // A new control for the next case, so the tick already counted here does not carry over.
    control_.reset();
  }
}

TEST_F(TunnelControlTest, NothingStartsWhileAnUpdateRuns) {
  control().updateFlag() = 1;
  // Far past the eleventh tick: with the flag set, the countdown stops at 0 and waits there
  // instead of wrapping back to 9, which is why a single tick is enough further down.
  tick(25);
  EXPECT_EQ(status(), "未运行，将在 0 秒后启动");
  EXPECT_TRUE(platform.spawned.empty());
  // Once the update is over (it failed, the client stays) the start follows at once.
  control().updateFlag() = 0;
  tick();
  EXPECT_EQ(platform.spawned.size(), 1u);
}

TEST_F(TunnelControlTest, EmptyDeviceCodeNeverStarts) {
  code.clear();
  // Fifteen ticks would be enough for a start if the empty code did not hold the counter at 0.
  tick(15);
  EXPECT_EQ(status(), "设备码异常，需要重新登录绑定");
  EXPECT_TRUE(platform.spawned.empty());
  EXPECT_EQ(control().countdownCounter(), 0);
}

TEST_F(TunnelControlTest, StartsTheInstalledCopyForTheRunDirectory) {
  // A four-part version, of which the status line shows just the first five characters, 1.0.7.
  platform.version = "1.0.7.123";
  control().startProgram();
  const fs::path installed = install.path() / "q7tunnel";
  EXPECT_EQ(platform.spawned, std::vector<fs::path>{installed});
  ASSERT_EQ(platform.spawnArgs.size(), 1u);
  EXPECT_EQ(platform.spawnArgs[0], (std::vector<std::string>{"--workdir", run.path().string()}));
  EXPECT_EQ(control().view().get().versionLine, "服务进程状态（q7tunnel 1.0.7）");
  // Nothing is copied into the run directory, where an update would leave it stale.
  EXPECT_FALSE(fs::exists(run.path() / "q7tunnel"));
}

TEST_F(TunnelControlTest, UnreadableVersionKeepsTheLine) {
  // The version is read when the program is started, so before that the line has an empty place
  // for it.
  EXPECT_EQ(control().view().get().versionLine, "服务进程状态（q7tunnel ）");
  control().startProgram();
  EXPECT_EQ(control().view().get().versionLine, "服务进程状态（q7tunnel 1.0.7）");
  // An empty version stands for one that could not be read, and the last known one must stay in
  // the line.
  platform.version.clear();
  control().startProgram();
  EXPECT_EQ(control().view().get().versionLine, "服务进程状态（q7tunnel 1.0.7）");
}

TEST_F(TunnelControlTest, RestartOnlyStopsTheProgram) {
  EXPECT_EQ(control().restartProgram(), std::vector<int>{77});
  EXPECT_EQ(platform.stops, std::vector<fs::path>{run.path()});
  // Nothing is spawned here, so the new start has to come from elsewhere, such as the watchdog's
  // countdown.
  EXPECT_TRUE(platform.spawned.empty());
}

TEST_F(TunnelControlTest, ServiceOnlySwitchKeepsTheTunnelAutostartEntry) {
  // The second argument decides: false flips the current state, true takes the first argument as
  // given. The state goes on, off, on, and each call returns the new one.
  EXPECT_TRUE(control().setServiceOnly(false, false));  // toggle from off
  EXPECT_TRUE(control().view().get().serviceOnly);
  EXPECT_FALSE(control().setServiceOnly(false, true));
  EXPECT_TRUE(control().setServiceOnly(true, false));  // toggles: off -> on
  EXPECT_TRUE(control().setClientAutostart(true));
  const fs::path program = install.path() / "q7tunnel";
  // Started by the session, both still find this client's run directory, whichever it is.
  const std::vector<std::string> workdir = {"--workdir", run.path().string()};
  // The switch writes the tunnel entry machine-wide and under one id, so turning it off reaches
  // the entry that turning it on made. The client's own entry is not machine-wide.
  const std::vector<AutostartCall> expected = {
      {"kavrix-q7tunnel", "Kavrix 隧道程序", program, true, true, workdir},
      {"kavrix-q7tunnel", "Kavrix 隧道程序", program, false, true, workdir},
      {"kavrix-q7tunnel", "Kavrix 隧道程序", program, true, true, workdir},
      {"kavrix", "Kavrix 端口映射", install.path() / "kavrix", true, false, workdir},
  };
  EXPECT_EQ(platform.autostart, expected);
}

// The cut counts characters, not version parts: 10.20.30 becomes 10.20, and a shorter text stays
// whole.
TEST(TunnelVersionLine, TakesTheFirstFiveCharacters) {
  EXPECT_EQ(tunnelVersionLine("1.0.7"), "服务进程状态（q7tunnel 1.0.7）");
  EXPECT_EQ(tunnelVersionLine("10.20.30"), "服务进程状态（q7tunnel 10.20）");
  EXPECT_EQ(tunnelVersionLine("1.0"), "服务进程状态（q7tunnel 1.0）");
}

}  // namespace
}  // namespace kx::client
