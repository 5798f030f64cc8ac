// The client-side programs run from a program folder of their own: their files go to the per-user
// data folder, deploy.ini comes from there or from the install's share/kavrix/, and the tunnel
// program serving one run directory is stopped without touching another one's.
#ifdef KX_TUNNEL_BIN
#include "fixtures.h"
#include "hosting.h"
#include "platform/platform.h"
#include "service_process.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>

namespace kx::e2e {
namespace {

namespace fs = std::filesystem;

/// A program folder laid out as installed: prefix/bin/{kavrix-cli,q7tunnel}, prefix/share/kavrix/.
struct Install {
  client::testing::TempDir root;
  fs::path bin = root.path() / "prefix" / "bin";
  fs::path share = root.path() / "prefix" / "share" / "kavrix";
  fs::path data = root.path() / "data";  // XDG_DATA_HOME
  fs::path runDir = data / "kavrix";
  Install() {
    fs::create_directories(bin);
    fs::create_directories(share);
    fs::copy_file(KX_CLI_BIN, bin / "kavrix-cli");
    fs::copy_file(KX_TUNNEL_BIN, bin / "q7tunnel");
  }
  std::vector<std::string> argv(const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> a = {"/usr/bin/env", "XDG_DATA_HOME=" + data.string(), (bin / program).string()};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
};

TEST(RunDirectory, PerUserFolderWithTheInstalledDeployIni) {
  Install in;
  std::string out;
  // No deploy.ini anywhere: the error names the file where the user puts it.
  EXPECT_EQ(run(in.argv("kavrix-cli", {"whoami"}), out), 1) << out;
  EXPECT_NE(out.find((in.runDir / "deploy.ini").string()), std::string::npos) << out;

  // An unfilled template there says where the user's own copy goes.
  std::ofstream(in.share / "deploy.ini") << "[service]\nterminal_host=\n";
  EXPECT_EQ(run(in.argv("kavrix-cli", {"whoami"}), out), 1) << out;
  EXPECT_NE(out.find((in.share / "deploy.ini").string()), std::string::npos) << out;
  EXPECT_NE(out.find((in.runDir / "deploy.ini").string()), std::string::npos) << out;
  fs::remove(in.share / "deploy.ini");

  // The install's copy serves every user without one of their own.
  client::testing::writeTestDeploy(in.share, "127.0.15.1");
  EXPECT_EQ(run(in.argv("kavrix-cli", {"whoami"}), out), 1) << out;
  EXPECT_NE(out.find("本机没有保存的账号"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_directory(in.runDir / "kavrix"));
  EXPECT_FALSE(fs::exists(in.bin / "kavrix" / "config.ini"));

  // --workdir still decides.
  client::testing::TempDir other;
  EXPECT_EQ(run(in.argv("kavrix-cli", {"--workdir", other.path().string(), "whoami"}), out), 1) << out;
  EXPECT_TRUE(fs::is_directory(other.path() / "kavrix"));
}

TEST(RunDirectory, StoppingOneRunDirectoryLeavesTheOthersTunnel) {
  Install in;
  const fs::path pidFile = in.runDir / "kavrix" / "q7tunnel.pid";
  Child mine(in.argv("q7tunnel", {}));
  ASSERT_TRUE(eventually([&] { return readFile(pidFile) == std::to_string(mine.pid()); })) << readFile(pidFile);
  client::testing::TempDir otherDir;
  Child other(in.argv("q7tunnel", {"--workdir", otherDir.path().string()}));
  ASSERT_TRUE(eventually([&] { return fs::exists(otherDir.path() / "kavrix" / "q7tunnel.pid"); }));

  // Even without its pid file the copy serving the run directory is found (it holds the lock).
  fs::remove(pidFile);
  auto platform = platform::makePlatform();
  const auto stopped = platform->stopTunnelProgram(in.runDir);
  EXPECT_EQ(stopped, std::vector<int>{mine.pid()});
  const auto status = mine.waitStatus();
  ASSERT_TRUE(status) << "q7tunnel did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(waitExit(other.pid(), std::chrono::milliseconds(0)));
  ASSERT_TRUE(other.terminate());
}

}  // namespace
}  // namespace kx::e2e
#endif
