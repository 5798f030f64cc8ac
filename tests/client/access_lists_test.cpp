// The list page: fetch and fill with the heading count, failures, the kind selector, the form
// window for add and edit, removal that refreshes only on the service's word, selection rules.
#include "rooms_fixture.h"

namespace kx::client::testing {
namespace {

class AccessListsTest : public RoomsFixture {
protected:
  void SetUp() override {
    RoomsFixture::SetUp();
    rooms_ = makeRooms();
  }
  AccessLists& lists() { return rooms_->lists(); }
  AccessListView view() { return lists().view().get(); }
  // Answers to save and remove requests go in through onChanged, while fill uses onList.
  void reply(const std::string& type, json::Json r) {
    r["type"] = type;
    deliver([this](const Reply& reply) { lists().onChanged(reply); }, r);
  }
  // Record numbers start at 1 and rows at 0, so row 1 holds lid "2", remark "备注2" and address
  // 10.0.0.2. The tests below rely on this offset.
  void fill(const std::string& natId, const std::string& mode, int entries) {
    std::vector<json::Json> items;
    for (int i = 1; i <= entries; ++i)
      items.push_back({{"lid", std::to_string(i)}, {"remark", "备注" + std::to_string(i)}, {"info", "10.0.0." + std::to_string(i)},
                       {"time", "2026-12-01 10:00:00"}});
    deliver([this](const Reply& r) { lists().onList(r); },
            {{"type", "get_fire_list"}, {"result", "yes"}, {"nat_id", natId}, {"mode", mode}, {"text", joinRecords(items)}});
  }
  std::unique_ptr<HostedRooms> rooms_;
};

// The cases share one page, so each fetch also has to clear what the case before left: three
// entries, then one, then none.
TEST_F(AccessListsTest, FetchShowsLoadingThenTheFilledListWithItsCount) {
  const struct {
    std::string mode;
    int entries;
    std::string heading, kind;
  } cases[] = {{"black", 3, "编辑黑名单（3 条）", "黑名单"},
               {"white", 1, "编辑白名单（1 条）", "白名单"},
               {"black", 0, "编辑黑名单（0 条）", "黑名单"}};
  for (const auto& c : cases) {
    clearSent();
    ASSERT_TRUE(lists().fetch("77", c.mode));
    ASSERT_EQ(sentOf("get_fire_list").size(), 1u);
    // Compares the whole written body, so an added field or another field order fails too.
    EXPECT_EQ(json::write(sentOf("get_fire_list")[0].body),
              R"({"type":"get_fire_list","nat_id":"77","mode":")" + c.mode + R"("})");
    AccessListView v = view();
    // The heading already names the new kind, but the count is 0 until the answer comes, even
    // right after a list of three.
    EXPECT_EQ(v.heading, c.mode == "black" ? "编辑黑名单（0 条）" : "编辑白名单（0 条）");
    EXPECT_EQ(v.status, "获取中");
    EXPECT_TRUE(v.statusShown);
    fill("77", c.mode, c.entries);
    v = view();
    EXPECT_EQ(v.heading, c.heading);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.entries.size(), static_cast<std::size_t>(c.entries));
    EXPECT_FALSE(v.statusShown);
  }
  EXPECT_EQ(view().entries.size(), 0u);
  // No new fetch is needed: the page still stands on room 77 and the black list, so a further list
  // for that pair is taken.
  fill("77", "black", 2);
  EXPECT_EQ(view().entries[1], (AccessEntry{"2", "备注2", "10.0.0.2", "2026-12-01 10:00:00"}));
}

TEST_F(AccessListsTest, AnAnswerHandledBeforeTheSendReturnsFillsThePage) {
  // On a fast link the queue thread handles the answer while the request is still being sent.
  std::unique_ptr<HostedRooms> quick;
  RoomsEnv env = env_;
  // The answer is delivered inside send, before fetch has returned. If fetch set its loading state
  // after sending, it would wipe the filled page. The lambda holds quick by reference because the
  // object is made only afterwards, from this env.
  env.send = [&](const std::string& request, bool) {
    const auto j = json::parse(request);
    if (j && json::str(*j, "type") == "get_fire_list")
      deliver([&](const Reply& r) { quick->lists().onList(r); },
              {{"type", "get_fire_list"}, {"result", "yes"}, {"nat_id", json::str(*j, "nat_id")}, {"mode", "black"},
               {"text", R"({"lid":"1","remark":"扫描器","info":"10.0.0.1","time":"2026-12-01 10:00:00"})"}});
    return true;
  };
  quick = std::make_unique<HostedRooms>(env, dispatcher(), popup_, form_);
  ASSERT_TRUE(quick->lists().fetch("77", "black"));
  const AccessListView v = quick->lists().view().get();
  EXPECT_FALSE(v.statusShown) << v.status;
  EXPECT_EQ(v.heading, "编辑黑名单（1 条）");
  ASSERT_EQ(v.entries.size(), 1u);
  EXPECT_EQ(v.entries[0].info, "10.0.0.1");
}

TEST_F(AccessListsTest, FailedFetchShowsTheTextAndAnotherRoomsListIsIgnored) {
  // The service's own text is shown when there is one, and an empty text falls back to the page's
  // default message.
  for (auto [text, shown] : {std::pair{"房间不存在", "房间不存在"}, std::pair{"", "获取失败，请重新尝试"}}) {
    lists().fetch("77", "black");
    deliver([this](const Reply& r) { lists().onList(r); },
            {{"type", "get_fire_list"}, {"result", "no"}, {"nat_id", "77"}, {"mode", "black"}, {"text", text}});
    EXPECT_EQ(view().status, shown);
    EXPECT_TRUE(view().statusShown);
    EXPECT_TRUE(view().entries.empty());
  }
  lists().fetch("77", "black");
  // The page waits for room 77, so the list of room 78 must neither fill it nor end the loading
  // state.
  fill("78", "black", 2);
  EXPECT_TRUE(view().entries.empty());
  EXPECT_TRUE(view().statusShown);
}

TEST_F(AccessListsTest, EditAndRemoveNeedASelectedRow) {
  lists().fetch("77", "white");
  fill("77", "white", 2);
  clearSent();
  // Without a selection both calls return false, and neither a form nor a request may come out of
  // them.
  EXPECT_FALSE(lists().edit(0, 0));
  EXPECT_FALSE(lists().remove());
  EXPECT_FALSE(form_.view().get().visible);
  EXPECT_TRUE(sent().empty());

  // Row 1 is the second record, so the form is filled from lid "2" and keeps that lid in its
  // carrier.
  lists().select(1);
  EXPECT_TRUE(lists().edit(10, 20));
  const FormView f = form_.view().get();
  EXPECT_TRUE(f.visible);
  EXPECT_EQ(f.title, "修改白名单记录");
  EXPECT_EQ(f.first, "备注2");
  EXPECT_EQ(f.second, "10.0.0.2");
  EXPECT_EQ(f.carrier, "2");
  EXPECT_EQ(f.firstPrompt, "备注");
  EXPECT_EQ(f.secondPrompt, "信息");
  EXPECT_EQ(f.hint, "1 条记录只能写一个 IP 或地区名字");

  // Losing the focus clears the selection.
  lists().clearSelection();
  EXPECT_FALSE(lists().remove());
  // Only two rows exist, so an index past them leaves nothing selected.
  lists().select(5);
  EXPECT_FALSE(view().hasSelection());
}

TEST_F(AccessListsTest, AddOpensAnEmptyFormWhoseSubmitSavesForThePageRoom) {
  lists().fetch("77", "black");
  fill("77", "black", 1);
  lists().add(0, 0);
  const FormView f = form_.view().get();
  EXPECT_EQ(f.title, "新增黑名单记录");
  EXPECT_EQ(f.first, "");
  EXPECT_EQ(f.second, "");
  // The empty carrier becomes the empty lid in the request below, which is how a new record
  // differs from an edited one.
  EXPECT_EQ(f.carrier, "");
  FormView typed = f;
  typed.first = "办公室";
  typed.second = "127.2.3.*";
  // The plan is only built here, not sent. The room comes from the page and the list kind from the
  // opened form.
  const FormOutcome o = planFormSubmit(typed, view().natId);
  EXPECT_EQ(o.request, R"({"type":"save_fire_list","mode":"black","lid":"","remark":"办公室","info":"127.2.3.*","nat_id":"77"})");
}

TEST_F(AccessListsTest, RemovalRefreshesOnlyAfterTheServiceConfirms) {
  lists().fetch("77", "black");
  fill("77", "black", 3);
  // Row 2 is lid "3", the value expected in the request.
  lists().select(2);
  clearSent();
  ASSERT_TRUE(lists().remove());
  EXPECT_EQ(json::write(sentOf("remove_fire_list").at(0).body),
            R"({"type":"remove_fire_list","mode":"black","lid":"3","nat_id":"77"})");
  EXPECT_TRUE(sentOf("get_fire_list").empty());
  // The row stays until the service answers, so a refused removal has nothing to restore.
  EXPECT_EQ(view().entries.size(), 3u);

  reply("remove_fire_list", {{"result", "no"}, {"msg", "记录不存在"}, {"nat_id", "77"}, {"mode", "black"}});
  // A refusal must not fetch, since the list hasn't changed.
  EXPECT_TRUE(sentOf("get_fire_list").empty());
  reply("remove_fire_list", {{"result", "yes"}, {"msg", ""}, {"nat_id", "77"}, {"mode", "black"}});
  ASSERT_EQ(sentOf("get_fire_list").size(), 1u);
  EXPECT_EQ(json::str(sentOf("get_fire_list")[0].body, "mode"), "black");
  // The mode in the reply decides which list is fetched, so a white reply moves the page from the
  // black list to the white one. The count is 2 because sent requests have piled up since
  // clearSent.
  reply("save_fire_list", {{"result", "yes"}, {"msg", ""}, {"nat_id", "77"}, {"mode", "white"}});
  ASSERT_EQ(sentOf("get_fire_list").size(), 2u);
  EXPECT_EQ(view().kind, "白名单");
}

TEST_F(AccessListsTest, KindSelectorFetchesTheChosenList) {
  lists().fetch("77", "black");
  lists().openKindChooser(5, 5);
  const auto pv = popup_.view().get();
  EXPECT_EQ(pv.kind, ChoiceKind::AccessList);
  ASSERT_EQ(pv.rows.size(), 2u);
  clearSent();
  // Row 1 of the chooser is the white list. The pick alone sends the fetch, and the heading shows
  // 0 entries because no answer is delivered.
  popup_.pick(1);
  ASSERT_EQ(sentOf("get_fire_list").size(), 1u);
  EXPECT_EQ(json::str(sentOf("get_fire_list")[0].body, "mode"), "white");
  EXPECT_EQ(view().kind, "白名单");
  EXPECT_EQ(view().heading, "编辑白名单（0 条）");
}

}  // namespace
}  // namespace kx::client::testing
