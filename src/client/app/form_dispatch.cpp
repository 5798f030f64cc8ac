/*
 * Turns a submitted form window into an action chosen by its title. planFormSubmit has no side
 * effects: it reads a FormView and returns a FormOutcome, holding a JSON request, a password, a
 * percentage or a page number. FormModel keeps the view in a StateCell, so opening, submitting and
 * closing reach the observers as state changes. Its submit stores the typed text, plans from that
 * stored view and passes the outcome to whichever hooks are installed.
 */
#include "client/app/form_dispatch.h"

#include "core/ini/settings.h"
#include "core/json/json.h"

#include <charconv>

namespace kx::client {

namespace {

// Each value is copied in as a JSON string, so the finished request no longer depends on the
// form's text. An empty field is still sent as a member.
std::string request(std::initializer_list<std::pair<const char*, std::string_view>> members) {
  json::Json j = json::Json::object();
  for (const auto& [k, v] : members) j[k] = std::string(v);
  return json::write(j);
}

// Outer spaces are dropped and the rest must be one positive whole number: " 12 " gives 12, while
// "", "12a", "-3" and a number too large for 64 bits give 0.
std::int64_t pageNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && p == text.data() + text.size() && n > 0 ? n : 0;
}

}  // namespace

FormOutcome planFormSubmit(const FormView& f, std::string_view shownRoomId) {
  const std::string_view t = f.title;
  FormOutcome o;
  auto send = [&](std::string r) {
    o.action = FormAction::Send;
    o.request = std::move(r);
  };
  if (t == "创建设备码") {
    send(request({{"type", "save_sn"}, {"sn_name", f.first}}));
  } else if (t == "编辑设备码") {
    send(request({{"type", "save_sn"}, {"sn", f.carrier}, {"sn_name", f.first}}));
  } else if (t == "申请补单") {
    send(request({{"type", "apply_pid"}, {"pid", f.first}}));
  } else if (t == "查询更多消费记录") {
    send(request({{"type", "get_buy_logs"}, {"date", f.first}}));
    o.clears = FormList::BuyLogs;
  } else if (t == "查询更多流量日志") {
    send(request({{"type", "get_flow_logs"}, {"date", f.first}}));
    o.clears = FormList::FlowLogs;
  } else if (t == "新增黑名单记录" || t == "修改黑名单记录" || t == "新增白名单记录" || t == "修改白名单记录") {
    // Only four titles reach this branch, so one without 黑名单 must be a white-list title.
    const std::string_view mode = t.find("黑名单") != std::string_view::npos ? "black" : "white";
    send(request({{"type", "save_fire_list"},
                  {"mode", mode},
                  {"lid", f.carrier},
                  {"remark", f.first},
                  {"info", f.second},
                  {"nat_id", shownRoomId}}));
  } else if (t == "请输入正确的房间密码") {
    o.action = FormAction::RoomPassword;
    o.text = f.first;
  } else if (t == "主界面不透明度" || t == "子界面不透明度") {
    o.action = t == "主界面不透明度" ? FormAction::MainOpacity : FormAction::ChildOpacity;
    const auto parsed = ini::parseOpacity(f.first);
    // Both fields are copied; submit() looks at the error first and applies the percentage only
    // when the error is empty.
    o.percent = parsed.percent;
    o.error = parsed.error;
  } else if (t == "跳转映射页数") {
    o.action = FormAction::JumpRoomPage;
    o.jump = pageNumber(f.first);
  }
  return o;
}

void FormModel::open(std::string first, std::string title, std::string firstPrompt, std::string hint, int left,
                     int top, std::string second, bool twoFields, std::string secondPrompt, bool hintShown,
                     std::string carrier) {
  // All fields change in one update, so observers never see a new title with old text. Opening an
  // identical form that is already visible notifies nobody.
  view_.update([&](FormView& v) {
    v.first = std::move(first);
    v.title = std::move(title);
    v.firstPrompt = std::move(firstPrompt);
    v.hint = std::move(hint);
    v.x = left;
    v.y = top;
    v.second = std::move(second);
    v.twoFields = twoFields;
    v.secondPrompt = std::move(secondPrompt);
    v.hintShown = hintShown;
    v.carrier = std::move(carrier);
    v.visible = true;
  });
}

FormOutcome FormModel::submit(std::string first, std::string second) {
  // Hiding comes before the hooks run, so a hook that opens the form again is not undone by this
  // call.
  view_.update([&](FormView& v) {
    v.first = std::move(first);
    v.second = std::move(second);
    v.visible = false;
  });
  const std::string roomId = hooks_.shownRoomId ? hooks_.shownRoomId() : std::string();
  FormOutcome o = planFormSubmit(view_.get(), roomId);
  switch (o.action) {
    case FormAction::Send:
      // The list is emptied before the request leaves; otherwise a quick reply could fill it and
      // then be wiped.
      if (o.clears != FormList::None && hooks_.clearList) hooks_.clearList(o.clears);
      if (hooks_.sendAuthenticated) hooks_.sendAuthenticated(o.request);
      break;
    case FormAction::RoomPassword:
      if (hooks_.retryJoin) hooks_.retryJoin(o.text);
      break;
    case FormAction::MainOpacity:
    case FormAction::ChildOpacity:
      if (!o.error.empty()) {
        if (hooks_.refuse) hooks_.refuse(o.error);
      } else if (hooks_.applyOpacity) {
        hooks_.applyOpacity(o.action == FormAction::MainOpacity, o.percent);
      }
      break;
    case FormAction::JumpRoomPage:
      if (hooks_.jumpRoomPage) hooks_.jumpRoomPage(o.jump);
      break;
    case FormAction::None:
      break;
  }
  return o;
}

void FormModel::close() {
  view_.update([](FormView& v) { v.visible = false; });
}

}  // namespace kx::client
