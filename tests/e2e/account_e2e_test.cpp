// kavrix-cli's account centre against the real service: a device added, renamed, forced offline
// and deleted, this device refused, and the profile with the plan's lines.
#include "fixtures.h"
#include "service_process.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kx::e2e {
namespace {

namespace fs = std::filesystem;

/// The first field of the devices line whose second field is name.
std::string codeOf(const std::string& devicesOutput, const std::string& name) {
  std::istringstream lines(devicesOutput);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const auto next = line.find('\t', tab + 1);
    // With "A1\tstudy\tx" tab is 2 and next is 8, so the 5 characters from 3 are compared. If no
    // second tab follows, next is npos and substr stops at the end of the line.
    if (line.substr(tab + 1, next - tab - 1) == name) return line.substr(0, tab);
  }
  // No match gives "", which the caller must check before using the code.
  return {};
}

TEST(CliAccount, DevicesAddRenameKickDeleteAndTheProfile) {
  Service service("127.0.4.150");
  service.start();
  client::testing::TempDir runDir;
  fs::copy_file(service.dir() / "deploy.ini", runDir.path() / "deploy.ini");
  const std::string workdir = runDir.path().string();
  // Every command gets the same working directory, so the login made below holds for the later
  // ones.
  auto cli = [&](std::vector<std::string> args, std::string& out) {
    args.insert(args.begin(), {KX_CLI_BIN, "--workdir", workdir});
    return run(args, out);
  };
  std::string out;
  ASSERT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "login", service.demoUser(), "--device", "new"}, out,
                service.demoPassword() + "\n"),
            0)
      << out;
  // size() counts the UTF-8 bytes of the label, matching find(); the 32 characters after it are
  // this device's code.
  const std::string self = out.substr(out.find("设备码 ") + std::string("设备码 ").size(), 32);

  ASSERT_EQ(cli({"device", "add", "书房电脑"}, out), 0) << out;
  EXPECT_NE(out.find("设备码创建成功"), std::string::npos) << out;
  ASSERT_EQ(cli({"devices"}, out), 0) << out;
  const std::string study = codeOf(out, "书房电脑");
  ASSERT_FALSE(study.empty()) << out;
  EXPECT_NE(out.find(self + "\t"), std::string::npos) << out;
  EXPECT_NE(out.find("（本机）"), std::string::npos) << out;

  // The steps build on each other: study is renamed and kicked before it is deleted. Refusals such
  // as acting on this device exit with 1, missing arguments with 2.
  struct Step {
    std::vector<std::string> args;
    int exit;
    const char* says;
  } steps[] = {
      {{"device", "add", "书房电脑"}, 1, "已存在"},  // the names stay distinct
      {{"device", "rename", study, "客厅电视"}, 0, "设备名称已修改"},
      {{"device", "kick", study}, 0, "设备已强制下线"},
      {{"device", "kick", self}, 1, "不能强制下线本机设备"},
      {{"device", "delete", self}, 1, "不能删除本机设备"},
      {{"device", "rename", "NOSUCHDEVICE", "别人的"}, 1, "没有找到设备码"},
      {{"device", "delete", study}, 0, "名下房间已转移"},
      {{"device", "rename"}, 2, "用法"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[0] + " " + (s.args.size() > 1 ? s.args[1] : ""));
    EXPECT_EQ(cli(s.args, out), s.exit) << out;
    EXPECT_NE(out.find(s.says), std::string::npos) << out;
  }
  ASSERT_EQ(cli({"devices"}, out), 0) << out;
  // Searched by code, because the name was changed on the way.
  EXPECT_EQ(out.find(study), std::string::npos) << out;

  ASSERT_EQ(cli({"profile"}, out), 0) << out;
  // For lines that end in a changing value, only the fixed part in front is searched.
  for (const char* line : {"亲爱的用户，你已累计入网 0 天", "套餐：体验版", "房间人数 / 设备上限：上限 ",
                           "每日流量：", "P2P 穿透：", "专属 UID：", "绑定邮箱：", "实名认证：未实名，剩余 ",
                           "注册时间："})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

}  // namespace
}  // namespace kx::e2e
