// Site messages over the real wire: what the admin publishes, who sees it, read state and read
// counts, and the refusals.
#include "harness.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kx::service::test {
namespace {

using kx::json::str;

// The list reply split for checking: records holds the parsed entries of its text in the order
// they came, readIds the raw read_ids string, which joins ids with commas.
struct Listed {
  std::vector<Json> records;
  std::string readIds;
};

// No reply and a refusal both give an empty Listed, so the tests assert the number of records
// before they index into them.
Listed listOf(ClientLink& link) {
  const auto reply = link.call(Json{{"type", "get_msg_info"}}, true);
  if (!reply || str(*reply, "result") != "yes") return {};
  return {kx::json::splitRecords(str(*reply, "text")), str(*reply, "read_ids")};
}

/// The content reply's result and its parsed text.
std::pair<std::string, Json> open(ClientLink& link, const std::string& id) {
  // The first member is the service's result, or "none" when no reply came, which keeps a lost
  // reply apart from a refusal with "no".
  const auto reply = link.call(Json{{"type", "get_msg_content"}, {"msg_id", id}});
  if (!reply) return {"none", {}};
  const std::string text = str(*reply, "text");
  // A refusal's text is a plain sentence and not JSON, so it is wrapped as a JSON string and read
  // back with get<std::string>().
  if (str(*reply, "result") != "yes") return {str(*reply, "result"), Json(text)};
  return {"yes", kx::json::parse(text).value_or(Json{})};
}

std::filesystem::path contentFile(const RunningService& svc, const std::string& name, const std::string& bytes) {
  // Binary mode keeps the bytes as given, which the invalid UTF-8 case needs. The temporary stream
  // closes at the end of its statement, so the file is complete before the admin command reads it.
  const auto path = svc.dir.dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(SiteMessages, PublishedToAllOrOneListedReadAndCounted) {
  RunningService svc("127.0.23.1");
  for (const char* n : {"alma", "bert", "cleo"}) svc.addAccount(n);
  std::string out;
  ASSERT_EQ(svc.admin({"message", "add", "维护通知", contentFile(svc, "all.txt", "今晚 23:00 维护\n约一小时").string()}, &out), 0)
      << out;
  ASSERT_EQ(svc.admin({"message", "add", "账单提醒", contentFile(svc, "one.txt", "套餐即将到期").string(), "--to", "alma",
                       "--highlight"},
                      &out),
            0)
      << out;
  auto alma = svc.login("alma");
  auto bert = svc.login("bert");
  auto cleo = svc.login("cleo");
  ASSERT_TRUE(alma && bert && cleo);

  Listed a = listOf(*alma);
  ASSERT_EQ(a.records.size(), 2u);
  EXPECT_EQ(str(a.records[0], "title"), "账单提醒") << "newest first";
  EXPECT_EQ(str(a.records[0], "is_red"), "true");
  EXPECT_EQ(str(a.records[1], "is_red"), "false");
  for (const Json& r : a.records) {
    EXPECT_EQ(str(r, "is_read"), "0");
    EXPECT_EQ(str(r, "publish_time").size(), 19u);
  }
  EXPECT_EQ(a.readIds, "");
  const std::string notice = str(a.records[1], "message_id"), bill = str(a.records[0], "message_id");

  // Another account's message does not exist for bert, and reading nothing it cannot see counts.
  const Listed b = listOf(*bert);
  ASSERT_EQ(b.records.size(), 1u);
  EXPECT_EQ(str(b.records[0], "message_id"), notice);
  const auto [refused, why] = open(*bert, bill);
  EXPECT_EQ(refused, "no");
  EXPECT_EQ(why.get<std::string>(), "站内信不存在或已被删除");

  // The order matters, because each expected count builds on the steps before it: the notice goes
  // to 1 with alma, to 2 with bert and stays at 2 when alma returns. The bill ends at 1, so bert's
  // refused attempt above was not counted.
  struct Step {
    ClientLink* who;
    std::string id, content, readCount;
  } steps[] = {
      {alma.get(), notice, "今晚 23:00 维护\n约一小时", "1"},
      {bert.get(), notice, "今晚 23:00 维护\n约一小时", "2"},
      {alma.get(), notice, "今晚 23:00 维护\n约一小时", "2"},  // a second reading is not a second reader
      {alma.get(), bill, "套餐即将到期", "1"},
  };
  for (const Step& s : steps) {
    const auto [result, body] = open(*s.who, s.id);
    ASSERT_EQ(result, "yes");
    EXPECT_EQ(str(body, "content"), s.content);
    EXPECT_EQ(str(body, "read_count"), s.readCount);
  }

  a = listOf(*alma);
  // The ids follow the list, newest first, and not the order of reading: alma opened the notice
  // before the bill.
  EXPECT_EQ(a.readIds, bill + "," + notice);
  for (const Json& r : a.records) EXPECT_EQ(str(r, "is_read"), "1");
  const Listed c = listOf(*cleo);
  ASSERT_EQ(c.records.size(), 1u);
  EXPECT_EQ(str(c.records[0], "is_read"), "0") << "others' reading leaves cleo's state alone";
  EXPECT_EQ(c.readIds, "");
}

TEST(SiteMessages, RefusesBadIdsAndBadAdminInput) {
  RunningService svc("127.0.23.2");
  svc.addAccount("dina");
  auto link = svc.login("dina");
  ASSERT_TRUE(link);
  // The twenty nines exceed what 64 bits can hold, and 424242 is a well-formed id for which
  // nothing was published.
  for (const char* id : {"", "abc", "0", "-3", "1 OR 1=1", "99999999999999999999", "424242"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(open(*link, id).first, "no");
  }
  EXPECT_TRUE(listOf(*link).records.empty());

  const auto good = contentFile(svc, "ok.txt", "正文").string();
  const std::string longTitle(400, 'x');
  // In this table, code 1 is for a complete command whose values are refused, and 2 for a wrong
  // command line: --to together with --all, an unknown option or no content file.
  struct Case {
    std::vector<std::string> args;
    int rc;
  } cases[] = {
      {{"message", "add", "标题", (svc.dir.dir / "missing.txt").string()}, 1},
      {{"message", "add", "标题", contentFile(svc, "bad.txt", "\xff\xfe broken").string()}, 1},
      {{"message", "add", "标题", contentFile(svc, "big.txt", std::string(70 * 1024, 'a')).string()}, 1},
      {{"message", "add", "", good}, 1},
      {{"message", "add", longTitle, good}, 1},
      {{"message", "add", "标题", good, "--to", "nobody"}, 1},
      {{"message", "add", "标题", good, "--to", "dina", "--all"}, 2},
      {{"message", "add", "标题", good, "--loud"}, 2},
      {{"message", "add", "标题"}, 2},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(svc.admin(c.args, &out), c.rc) << out;
  }
  EXPECT_TRUE(listOf(*link).records.empty()) << "nothing refused was published";
}

}  // namespace
}  // namespace kx::service::test
