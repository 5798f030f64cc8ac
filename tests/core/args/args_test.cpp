// The command-line behaviour every program shares: help and version on standard output with 0,
// misuse explained on standard error with 2, subcommands and their options.
#include "core/args/args.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace kx::args {
namespace {

struct Outcome {
  std::optional<int> exit;
  std::string out, err;
  std::string workdir, name;
  bool json = false;
};

/// A program shaped like ours: a global --workdir, a command with a flag, a command with a
/// required positional and a nested one.
Outcome parseLine(std::vector<std::string> words) {
  Outcome o;
  CLI::App app("测试程序", "prog");
  prepare(app, "9.8.7");
  app.add_option("--workdir", o.workdir, "运行目录");
  app.require_subcommand(1);
  app.fallthrough();
  addCommand(app, "rooms", "列出房间")->add_flag("--json", o.json, "JSON");
  CLI::App* room = addCommand(app, "room", "房间");
  room->require_subcommand(1);
  addCommand(*room, "create", "创建")->add_option("--name", o.name, "名称")->required();

  words.insert(words.begin(), "prog");
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  std::ostringstream out, err;
  auto* oldOut = std::cout.rdbuf(out.rdbuf());
  auto* oldErr = std::cerr.rdbuf(err.rdbuf());
  o.exit = parse(app, static_cast<int>(argv.size()), argv.data());
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  o.out = out.str();
  o.err = err.str();
  return o;
}

TEST(Args, HelpVersionAndMisuseAreAlike) {
  struct Case {
    std::vector<std::string> words;
    std::optional<int> exit;
    const char* outHas;  ///< on standard output ("" = nothing there)
    const char* errHas;  ///< on standard error ("" = nothing there)
  } const cases[] = {
      {{"--version"}, 0, "9.8.7\n", ""},
      {{"--help"}, 0, "用法", ""},
      {{"-h"}, 0, "rooms", ""},
      {{"room", "create", "--help"}, 0, "--name", ""},
      {{"rooms"}, std::nullopt, "", ""},
      {{"rooms", "--json", "--workdir", "/w"}, std::nullopt, "", ""},
      {{}, kMisuse, "", "运行 prog --help 查看用法。"},
      {{"bogus"}, kMisuse, "", "prog：无法识别的参数"},
      {{"rooms", "--bogus"}, kMisuse, "", "无法识别的参数"},
      {{"room"}, kMisuse, "", "缺少必需的参数或命令"},
      {{"room", "create"}, kMisuse, "", "运行 prog room create --help 查看用法。"},
      {{"room", "create", "--name"}, kMisuse, "", "参数个数不对"},
      {{"--workdir"}, kMisuse, "", "prog："},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    const Outcome o = parseLine(c.words);
    EXPECT_EQ(o.exit, c.exit) << line << o.err;
    if (*c.outHas) EXPECT_NE(o.out.find(c.outHas), std::string::npos) << line << o.out;
    else EXPECT_EQ(o.out, "") << line;
    if (*c.errHas) EXPECT_NE(o.err.find(c.errHas), std::string::npos) << line << o.err;
    else EXPECT_EQ(o.err, "") << line;
  }
}

TEST(Args, ProgramOptionsMayFollowTheCommand) {
  const Outcome o = parseLine({"rooms", "--workdir", "/w", "--json"});
  EXPECT_EQ(o.exit, std::nullopt) << o.err;
  EXPECT_EQ(o.workdir, "/w");
  EXPECT_TRUE(o.json);
}

// Scripts build on a base command line and repeat an option to change it.
TEST(Args, AnOptionGivenTwiceTakesTheLaterValue) {
  const Outcome global = parseLine({"--workdir", "/a", "rooms", "--workdir", "/b"});
  EXPECT_EQ(global.exit, std::nullopt) << global.err;
  EXPECT_EQ(global.workdir, "/b");
  const Outcome command = parseLine({"room", "create", "--name", "一", "--name", "二"});
  EXPECT_EQ(command.exit, std::nullopt) << command.err;
  EXPECT_EQ(command.name, "二");
}

TEST(Args, ARefusalExplainedByTheProgramKeepsItsCode) {
  CLI::App app("测试程序", "prog");
  prepare(app, "1");
  app.add_option_function<std::string>("--password", [](const std::string&) { throw CLI::RuntimeError(2); });
  const char* argv[] = {"prog", "--password", "x"};
  std::ostringstream err;
  auto* old = std::cerr.rdbuf(err.rdbuf());
  const auto exit = parse(app, 3, argv);
  std::cerr.rdbuf(old);
  EXPECT_EQ(exit, 2);
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace kx::args
