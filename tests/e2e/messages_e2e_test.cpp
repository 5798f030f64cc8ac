// Site messages end to end: published by `kavrix-service admin message add`, listed and read
// with kavrix-cli, the read count rising with each reader.
#include "fixtures.h"
#include "service_process.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kx::e2e {
namespace {

namespace fs = std::filesystem;

// An account logged in through kavrix-cli from a run directory of its own, so two users in one
// test keep separate logins. The service must already be running, because the constructor logs in.
struct CliUser {
  client::testing::TempDir runDir;
  std::string workdir;
  CliUser(const Service& service, const std::string& name, const std::string& password) {
    fs::copy_file(service.dir() / "deploy.ini", runDir.path() / "deploy.ini");
    workdir = runDir.path().string();
    std::string out;
    // A constructor cannot use ASSERT, so a failed login is recorded here and the test carries on.
    EXPECT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "login", name, "--device", "new"}, out, password + "\n"), 0) << out;
  }
  // Returns the exit status and leaves the printed text in out; empty args give the plain listing.
  int messages(const std::vector<std::string>& args, std::string& out) const {
    std::vector<std::string> argv{KX_CLI_BIN, "--workdir", workdir, "messages"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, out);
  }
};

TEST(CliMessages, PublishedListedReadAndCounted) {
  Service service("127.0.23.10");
  service.start();
  const fs::path content = service.dir() / "notice.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // admin command is given its path.
  std::ofstream(content) << "本周六凌晨维护一小时。\n给您带来不便，敬请谅解。";
  std::string out;
  ASSERT_EQ(service.admin({"message", "add", "维护通知", content.string(), "--all", "--highlight"}, out), 0) << out;
  const auto hash = out.find('#');
  ASSERT_NE(hash, std::string::npos) << out;
  // With "#12 " at offset 0 the first non-digit is at 3, so 3 - 0 - 1 = 2 characters are taken.
  const std::string id = out.substr(hash + 1, out.find_first_not_of("0123456789", hash + 1) - hash - 1);
  // This account is created after publication, yet the message sent to all must still be readable
  // by it.
  ASSERT_EQ(service.admin({"add-user", "reader2", "-", "reader2@example.com"}, out, "password2\n"), 0) << out;

  CliUser demo(service, service.demoUser(), service.demoPassword());
  CliUser second(service, "reader2", "password2");

  ASSERT_EQ(demo.messages({}, out), 0) << out;
  EXPECT_NE(out.find("（共 1 封，其中 1 封未读）"), std::string::npos) << out;
  EXPECT_NE(out.find(id + "\t"), std::string::npos) << out;
  EXPECT_NE(out.find("未读\t【重要】维护通知"), std::string::npos) << out;

  ASSERT_EQ(demo.messages({"read", id}, out), 0) << out;
  EXPECT_NE(out.find("维护通知"), std::string::npos) << out;
  EXPECT_NE(out.find("阅读人数：1"), std::string::npos) << out;
  EXPECT_NE(out.find("给您带来不便，敬请谅解。"), std::string::npos) << out;

  ASSERT_EQ(demo.messages({}, out), 0) << out;
  EXPECT_NE(out.find("已读\t【重要】维护通知"), std::string::npos) << out;

  ASSERT_EQ(second.messages({"read", id}, out), 0) << out;
  EXPECT_NE(out.find("阅读人数：2"), std::string::npos) << out;

  // An id the service does not know exits with 1, a missing id with 2.
  EXPECT_EQ(second.messages({"read", "987654"}, out), 1) << out;
  EXPECT_NE(out.find("站内信不存在或已被删除"), std::string::npos) << out;
  EXPECT_EQ(second.messages({"read"}, out), 2) << out;
}

}  // namespace
}  // namespace kx::e2e
