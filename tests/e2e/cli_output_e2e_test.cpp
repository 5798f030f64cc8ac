// kavrix-cli as scripts use it: only data on standard output (notices, prompts and progress go to
// standard error), --json listings that parse, and misuse answered alike by every command.
#include "core/json/json.h"
#include "fixtures.h"
#include "service_process.h"

#include <gtest/gtest.h>

namespace kx::e2e {
namespace {

namespace fs = std::filesystem;

/// Runs the cli with its standard error thrown away: what a pipe after it reads.
int stdoutOf(std::vector<std::string> args, std::string& out, const std::string& input = {}) {
  args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", KX_CLI_BIN});
  return run(args, out, input);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) out.push_back(text.substr(at, end - at));
  if (at < text.size()) out.push_back(text.substr(at));
  return out;
}

TEST(CliOutput, StandardOutputCarriesOnlyData) {
  Service service("127.0.15.2");
  service.start();
  client::testing::TempDir runDir;
  fs::copy_file(service.dir() / "deploy.ini", runDir.path() / "deploy.ini");
  const std::string workdir = runDir.path().string();
  std::string out, all;
  // Logging in says only notices: nothing for a pipe.
  ASSERT_EQ(stdoutOf({"--workdir", workdir, "login", service.demoUser(), "--device", "new"}, out,
                     service.demoPassword() + "\n"),
            0);
  EXPECT_EQ(out, "");

  ASSERT_EQ(stdoutOf({"--workdir", workdir, "room", "create", "--name", "管道房间", "--protocol", "TCP", "--lan",
                      "127.0.0.1:2222"},
                     out),
            0);
  ASSERT_EQ(lines(out).size(), 1u) << out;
  const std::string natId = lines(out)[0];
  ASSERT_EQ(natId.find_first_not_of("0123456789"), std::string::npos) << out;

  // Every line is a room row; the combined output has more (the notices of the login).
  ASSERT_EQ(stdoutOf({"--workdir", workdir, "rooms"}, out), 0);
  ASSERT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "rooms"}, all), 0) << all;
  ASSERT_FALSE(lines(out).empty());
  for (const auto& line : lines(out)) EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 6) << line;
  EXPECT_NE(out.find("\t" + natId + "\t管道房间\tTCP\t127.0.0.1:2222\t"), std::string::npos) << out;
  EXPECT_GT(lines(all).size(), lines(out).size()) << all;

  struct Listing {
    const char* command;
    const char* member;  ///< every row has it
  };
  for (const Listing l : {Listing{"rooms", "nat_id"}, Listing{"servers", "protocols"}, Listing{"devices", "sn"}}) {
    ASSERT_EQ(stdoutOf({"--workdir", workdir, l.command, "--json"}, out), 0) << l.command;
    const auto parsed = json::Json::parse(out, nullptr, false);
    ASSERT_TRUE(parsed.is_array()) << l.command << ": " << out;
    ASSERT_FALSE(parsed.empty()) << l.command;
    for (const auto& row : parsed) EXPECT_TRUE(row.contains(l.member)) << l.command << ": " << out;
    if (std::string(l.command) == "rooms") {
      bool found = false;
      for (const auto& row : parsed)
        found = found || (row.value("nat_id", "") == natId && row.value("name", "") == "管道房间" &&
                          row.value("lan", "") == "127.0.0.1:2222" && row.value("running", false));
      EXPECT_TRUE(found) << out;
    }
  }
}

TEST(CliOutput, MisuseIsExplainedOnStandardErrorWithCodeTwo) {
  client::testing::TempDir runDir;
  const std::string workdir = runDir.path().string();
  struct Case {
    std::vector<std::string> args;
    const char* says;  ///< on standard error
  } const cases[] = {
      {{}, "运行 kavrix-cli --help 查看用法。"},
      {{"bogus"}, "无法识别的参数：bogus"},
      {{"rooms", "extra"}, "无法识别的参数：extra"},
      {{"rooms", "--bogus"}, "运行 kavrix-cli rooms --help 查看用法。"},
      {{"room"}, "运行 kavrix-cli room --help 查看用法。"},
      {{"join", "123", "--mode", "3"}, "参数值无效"},
      {{"console", "1", "--black"}, "选项不能这样搭配"},
      {{"login", "demo", "--code", ""}, "验证码不能为空"},
      {{"login", "demo", "--password", "x"}, "密码不能写在命令行上"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--workdir", workdir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out, all;
    EXPECT_EQ(stdoutOf(args, out), 2) << c.says;
    EXPECT_EQ(out, "") << c.says;
    args.insert(args.begin(), KX_CLI_BIN);
    EXPECT_EQ(run(args, all), 2) << c.says;
    EXPECT_NE(all.find(c.says), std::string::npos) << all;
  }
  // Help and version are data: standard output, exit 0, and nothing is created for them.
  std::string out;
  EXPECT_EQ(stdoutOf({"--workdir", workdir, "--version"}, out), 0);
  EXPECT_EQ(out, "1.0.7\n");
  EXPECT_EQ(stdoutOf({"--workdir", workdir, "room", "create", "--help"}, out), 0);
  EXPECT_NE(out.find("--protocol"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(runDir.path() / "kavrix"));
}

}  // namespace
}  // namespace kx::e2e
