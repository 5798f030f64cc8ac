// kavrix-cli profile | device add NAME | rename SN NAME | delete SN | kick SN: the account
// centre's profile and device actions, through the same client rules the desktop's buttons use.
#include "account_commands.h"

#include "stored_session.h"

#include "client/account/personal_centre.h"
#include "client/app/client_app.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace kx::cli {

namespace {

using namespace std::chrono_literals;
using client::LoginView;

using AccountSession = StoredSession;

// Logs in, asks for a fresh profile, waits until the reply counter moves and prints the formatted
// lines as data. A failed login or wait ends with Failed before a single row is printed.
int profile(client::ClientContext& ctx, CliUi& ui) {
  AccountSession s(ctx, ui);
  if (!s.login()) return Failed;
  auto& app = s.app();
  // Read before the request goes out. Read afterwards, the count could already include a quick
  // reply, and the wait below would then look for a second one.
  const std::uint64_t before = app.account().get().profileReplies;
  // The account button's own request: the panel asks for a fresh profile as it opens.
  app.personal().openPanel(client::PersonalPage::Profile, {});
  if (!s.waitUntil([&] { return app.account().get().profileReplies > before; })) return Failed;
  const client::ProfileLines l = client::profileLines(app.account().get().profile, std::time(nullptr), ctx.osName());
  // An empty caption marks a line that is printed as it stands; the others get their caption put
  // in front. The order here is the order of the output.
  const std::pair<const char*, std::string> rows[] = {
      {"", l.greeting},
      {"账号：", app.login().view().get().name},
      {"套餐：", l.planLine},
      {"", l.expiryLine},
      {"创建房间：", l.roomLimitLine},
      {"房间人数 / 设备上限：", l.visitorsLine},
      {"峰值带宽：", l.bandwidthLine},
      {"每日流量：", l.dayAllowanceLine},
      {"P2P 穿透：", l.p2pLine},
      {"聚合链路 / 高级控制台：", l.featuresLine},
      {"今日流量：", l.dayFlowCard},
      {"流量包：", l.foreverFlow},
      {"专属 UID：", l.uid},
      {"绑定邮箱：", l.email},
      {"实名认证：", l.verification},
      {"操作系统：", l.os},
      {"注册地址：", l.regIp},
      {"注册地区：", l.regLocation},
      {"注册时间：", l.regTime},
  };
  for (const auto& [caption, value] : rows) ui.data(caption + value);
  return Ok;
}

/// Opens the devices page (the list fills it) and selects the row of sn; false with the reason
/// printed when the list failed or the code is not there.
bool selectDevice(AccountSession& s, CliUi& ui, const std::string& sn) {
  auto& devices = s.app().rooms().devices();
  const std::uint64_t before = s.app().rooms().lastReply("get_sn_info").count;
  s.app().personal().press(client::PersonalButton::Devices, {});
  if (!s.waitUntil([&] { return s.app().rooms().lastReply("get_sn_info").count > before; })) return false;
  const client::DevicesPageView v = devices.page().get();
  // With no rows and the status 请先创建设备码 the search goes on, finds nothing and ends in the
  // not-found message below. Another status shown over an empty list is printed itself.
  if (v.statusShown && v.rows.empty() && v.status != "请先创建设备码") {
    ui.line(v.status);
    return false;
  }
  // The page selects by position, so the match on sn is turned into an index: a code in the third
  // row selects 2.
  for (std::size_t i = 0; i < v.rows.size(); ++i) {
    if (v.rows[i].sn == sn) {
      devices.select(static_cast<int>(i));
      return true;
    }
  }
  ui.line("没有找到设备码 " + sn + "，请运行 kavrix-cli devices 查看");
  return false;
}

// rest holds "device", the action and then its arguments: rest[2] is the new name for add and the
// device code otherwise, and rest[3] is read for rename alone. The sizes are not checked here, so
// the registration below has to deliver them.
int device(client::ClientContext& ctx, CliUi& ui, const std::vector<std::string>& rest) {
  AccountSession s(ctx, ui);
  if (!s.login()) return Failed;
  auto& app = s.app();
  auto& devices = app.rooms().devices();
  const std::string action = rest[1];
  // Creating and renaming are both answered as save_sn, so one counter and one wait serve the two
  // of them.
  const std::string type = action == "delete" ? "remove_sn" : action == "kick" ? "kick_sn" : "save_sn";
  const std::uint64_t before = app.rooms().lastReply(type).count;

  if (action == "add") {
    devices.createDevice(0, 0);
    app.form().submit(rest[2], "");
  } else {
    if (!selectDevice(s, ui, rest[2])) return Failed;
    if (action == "rename") {
      devices.editDevice(0, 0);
      app.form().submit(rest[3], "");
    } else {
      // Typing the command is the confirmation.
      devices.setConfirm([](const std::string&, std::function<void(bool)> answer) { answer(true); });
      action == "delete" ? devices.removeDevice() : devices.kickDevice();
      // This device itself is refused before any request; the refusal has been printed.
      if (rest[2] == app.login().view().get().deviceCode) return Failed;
    }
  }
  if (!s.waitUntil([&] { return app.rooms().lastReply(type).count > before; })) return Failed;
  const auto reply = app.rooms().lastReply(type);
  // The new code goes to standard output, where a script can pick it up; the other actions report
  // success through the exit code.
  if (reply.ok && action == "add") ui.data("设备码：" + reply.sn);
  return reply.ok ? Ok : Failed;
}

}  // namespace

void addAccountCommands(CLI::App& app, CliContext& ctx) {
  using kx::args::addCommand;
  addCommand(app, "profile", "显示个人信息与套餐：入网天数、套餐与到期时间、套餐权益、今日流量、流量包、UID、邮箱、实名认证、注册信息")
      ->callback([&ctx] { ctx.run = [](client::ClientContext& c, CliUi& ui) { return profile(c, ui); }; });

  auto words = std::make_shared<std::vector<std::string>>();
  CLI::App* device = addCommand(app, "device", "创建、改名、删除设备或强制设备下线");
  device->require_subcommand(1);
  device->footer("删除设备时名下房间转移到本机；强制下线时名下房间停止；不能删除或强制下线本机设备。");
  const struct {
    const char* name;
    const char* description;
    std::vector<const char*> args;
  } actions[] = {
      {"add", "创建设备码", {"NAME"}},
      {"rename", "修改设备名称", {"SN", "NAME"}},
      {"delete", "删除设备（名下房间转移到本机）", {"SN"}},
      {"kick", "强制设备下线（名下房间停止）", {"SN"}},
  };
  for (const auto& a : actions) {
    // Sized before the options are bound: they keep references to its elements, which a later
    // growth of the vector would leave dangling. The callback's copy of the shared pointer keeps
    // it alive until the command runs.
    auto values = std::make_shared<std::vector<std::string>>(a.args.size());
    CLI::App* cmd = addCommand(*device, a.name, a.description);
    for (std::size_t i = 0; i < a.args.size(); ++i)
      cmd->add_option(a.args[i], (*values)[i], std::string(a.args[i]) == "SN" ? "设备码" : "设备名称")->required();
    cmd->callback([&ctx, values, action = std::string(a.name)] {
      ctx.run = [values, action](client::ClientContext& c, CliUi& ui) {
        // Rebuilds the word list that device() indexes: "rename" with SN A1 and NAME Office
        // becomes device, rename, A1, Office.
        std::vector<std::string> rest{"device", action};
        rest.insert(rest.end(), values->begin(), values->end());
        return kx::cli::device(c, ui, rest);
      };
    });
  }
}

}  // namespace kx::cli
