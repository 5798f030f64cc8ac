// What the form window's submit does for each title.
#include "client/app/form_dispatch.h"

#include <gtest/gtest.h>

namespace kx::client {
namespace {

FormView form(std::string title, std::string first, std::string second = {}, std::string carrier = {}) {
  FormView f;
  f.title = std::move(title);
  f.first = std::move(first);
  f.second = std::move(second);
  f.carrier = std::move(carrier);
  return f;
}

// clears defaults to None, so only the two log queries in the table name a list.
struct SendCase {
  const char* title;
  std::string request;
  FormList clears = FormList::None;
};

TEST(FormDispatch, RequestsByExactTitle) {
  const SendCase table[] = {
      {"创建设备码", R"({"type":"save_sn","sn_name":"名字"})"},
      {"编辑设备码", R"({"type":"save_sn","sn":"SN9","sn_name":"名字"})"},
      {"申请补单", R"({"type":"apply_pid","pid":"名字"})"},
      {"查询更多消费记录", R"({"type":"get_buy_logs","date":"名字"})", FormList::BuyLogs},
      {"查询更多流量日志", R"({"type":"get_flow_logs","date":"名字"})", FormList::FlowLogs},
      {"新增黑名单记录", R"({"type":"save_fire_list","mode":"black","lid":"SN9","remark":"名字","info":"1.2.3.4","nat_id":"77"})"},
      {"修改黑名单记录", R"({"type":"save_fire_list","mode":"black","lid":"SN9","remark":"名字","info":"1.2.3.4","nat_id":"77"})"},
      {"新增白名单记录", R"({"type":"save_fire_list","mode":"white","lid":"SN9","remark":"名字","info":"1.2.3.4","nat_id":"77"})"},
      {"修改白名单记录", R"({"type":"save_fire_list","mode":"white","lid":"SN9","remark":"名字","info":"1.2.3.4","nat_id":"77"})"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.title);
    const auto o = planFormSubmit(form(c.title, "名字", "1.2.3.4", "SN9"), "77");
    EXPECT_EQ(o.action, FormAction::Send);
    EXPECT_EQ(o.request, c.request);
    EXPECT_EQ(o.clears, c.clears);
  }
}

TEST(FormDispatch, LocalActionsSendNothing) {
  // The typed password comes back in text and the request stays empty, so the caller has to act on
  // it itself.
  auto o = planFormSubmit(form("请输入正确的房间密码", "pw"), "");
  EXPECT_EQ(o.action, FormAction::RoomPassword);
  EXPECT_EQ(o.text, "pw");
  EXPECT_TRUE(o.request.empty());

  // Spaces around a number are ignored, so " 12 " gives 12. Text that is no number, a negative
  // number and an empty field give page 0, still with the JumpRoomPage action.
  const std::pair<const char*, std::int64_t> jumps[] = {{"3", 3}, {" 12 ", 12}, {"三", 0}, {"-1", 0}, {"", 0}};
  for (auto [text, page] : jumps) {
    o = planFormSubmit(form("跳转映射页数", text), "");
    EXPECT_EQ(o.action, FormAction::JumpRoomPage);
    EXPECT_EQ(o.jump, page) << text;
  }

  // Near misses of a title do nothing.
  for (const char* title : {"修改白名单", "创建设备码 ", ""})
    EXPECT_EQ(planFormSubmit(form(title, "x"), "").action, FormAction::None) << title;
}

TEST(FormDispatch, OpacityAcceptsWholeNumbersFrom70To100) {
  // Both ends of the range are accepted, and 69 and 101 are the nearest refused values.
  const std::pair<const char*, int> table[] = {{"70", 70}, {"100", 100}, {"85", 85}, {"69", 0}, {"101", 0},
                                               {"85.5", 0}, {"abc", 0},   {"", 0}};
  for (const char* title : {"主界面不透明度", "子界面不透明度"}) {
    for (auto [text, percent] : table) {
      SCOPED_TRACE(std::string(title) + " " + text);
      const auto o = planFormSubmit(form(title, text), "");
      // The title alone picks the action, even for a refused value, so a caller must look at error
      // or percent before applying it. 0 lies outside the range and can therefore mark a refusal.
      EXPECT_EQ(o.action, std::string_view(title) == "主界面不透明度" ? FormAction::MainOpacity : FormAction::ChildOpacity);
      EXPECT_EQ(o.percent, percent);
      EXPECT_EQ(o.error, percent ? "" : "不透明度范围 70 - 100，请填写整数");
    }
  }
}

}  // namespace
}  // namespace kx::client
