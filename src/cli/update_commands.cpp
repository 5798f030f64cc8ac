// kavrix-cli update [--check]: the self-update without windows, for the desktop program kavrix
// installed beside kavrix-cli. The files are replaced in place (kavrix-cli is not the program
// being replaced, so no script has to wait for it); a running kavrix keeps its old build until
// it is started again.
#include "update_commands.h"

#include "cli_ui.h"
#include "client/app/client_app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace kx::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectLimit = 15s;
constexpr auto kReplyLimit = 15s;
constexpr std::string_view kUpToDate = "当前已是最新版本";

fs::path executableDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// Progress rewrites one line on a terminal; elsewhere (a log, a pipe) each notice is a line.
class ProgressPrinter {
public:
  explicit ProgressPrinter(CliUi& ui) : ui_(ui), tty_(::isatty(STDERR_FILENO) == 1) {}

  void notice(const std::string& text, int colourCode, int seconds) {
    const bool progress = text.find("进度：") != std::string::npos;
    std::lock_guard lock(mtx_);
    if (progress && tty_) {
      std::fprintf(stderr, "\r%s   ", text.c_str());
      std::fflush(stderr);
      open_ = true;
      return;
    }
    endLine();
    ui_.notice(text, static_cast<client::NoticeColour>(colourCode == 0 || colourCode == 1 ? colourCode : 2), seconds);
  }
  void endLine() {
    if (!open_) return;
    std::fprintf(stderr, "\n");
    open_ = false;
  }

private:
  CliUi& ui_;
  bool tty_;
  bool open_ = false;
  std::mutex mtx_;
};

int cmdUpdate(client::ClientContext& context, CliUi& ui, bool check) {
  client::ClientContext* ctx = &context;
  const fs::path installDir = executableDir();
  const fs::path program = installDir / "kavrix";
  std::string version = ctx->platform().fileVersion(program);
  if (version.empty()) version = std::string(ctx->version());

  ProgressPrinter printer(ui);
  client::ClientAppOptions o;
  o.manageTunnel = false;
  o.monitors = false;
  o.installDir = installDir;
  o.clientExe = program;
  o.update.selfReplace = false;
  o.update.version = version;
  o.update.verifyPause = 0ms;
  o.update.swapPause = 0ms;
  o.update.notice = [&printer](const std::string& t, int c, int s) { printer.notice(t, c, s); };
  // Asked without a box: the command prints its own outcome.
  client::ClientApp* self = nullptr;
  o.update.send = [&self](const std::string& request) { return self && self->link().send(request, true); };
  client::ClientApp app(*ctx, std::move(o));
  self = &app;
  client::Updater& updater = app.updater();
  if (check) {
    // Only tell: even a mandatory offer starts nothing here.
    app.dispatcher().on("update_info", [&updater, version](const client::Reply& r) {
      client::UpdateOffer offer;
      const auto kind = client::classifyOffer(r.message, version, offer);
      if (kind == client::OfferKind::Mandatory || kind == client::OfferKind::Optional)
        updater.view().update([&](client::UpdateView& v) { v.offer = offer; });
    });
  }
  app.start();

  auto& login = app.login().view();
  if (!login.waitFor([](const client::LoginView& v) { return v.authReplies > 0; }, kConnectLimit, ctx->closing())) {
    if (!ctx->isClosing()) ui.line("无法连接终端服务器 " + app.link().host() + "，请稍后再试或运行 kavrix-cli diagnose");
    app.close({.stopTunnel = false});
    return 1;
  }
  auto& view = updater.view();
  const int before = view.get().checks;
  // An offer pushed at the hello (a mandatory one has already closed the link) needs no question.
  const bool sent = view.get().offer.url.empty() && updater.checkVersion();
  const bool answered = sent && view.waitFor([before](const client::UpdateView& v) {
    return v.checks > before || !v.offer.url.empty();
  }, kReplyLimit, ctx->closing());
  // The offer follows its reply on the same link; a mandatory one may already be downloading.
  if (answered && view.get().checkText != kUpToDate)
    view.waitFor([](const client::UpdateView& v) { return !v.offer.url.empty(); }, kReplyLimit, ctx->closing());
  const client::UpdateView seen = view.get();
  if (seen.offer.url.empty()) {
    ui.line(answered ? std::string(kUpToDate) + "（" + version + "）" : "等待服务器回复超时");
    app.close({.stopTunnel = false});
    return answered ? 0 : 1;
  }
  if (check) {
    ui.data(seen.offer.version + (seen.offer.mandatory ? "（强制更新）" : ""));
    app.close({.stopTunnel = false});
    return 0;
  }
  if (!seen.offer.mandatory) updater.startDownload();
  const int failures = seen.failures, installs = seen.installs;
  // No limit of our own: a stalled transfer fails after the downloader's stall limit.
  view.waitFor([&](const client::UpdateView& v) { return v.failures > failures || v.installs > installs; },
               std::chrono::hours(24), ctx->closing());
  printer.endLine();
  const client::UpdateView done = view.get();
  app.close({.stopTunnel = false});
  if (done.installs > installs && done.verifiedFile.empty()) {
    ui.line("kavrix 已更新到版本 " + done.offer.version + (done.offer.hasTunnel() ? "（含 q7tunnel）" : "") +
            "；正在运行的 kavrix 重新启动后生效");
    return 0;
  }
  if (ctx->isClosing() && done.failures == failures && done.installs == installs) ui.line("更新已取消");
  return 1;
}

}  // namespace

void addUpdateCommands(CLI::App& app, CliContext& ctx) {
  auto check = std::make_shared<bool>(false);
  CLI::App* cmd = kx::args::addCommand(app, "update", "更新与 kavrix-cli 安装在一起的桌面程序 kavrix（及 q7tunnel）");
  cmd->footer("下载服务器提供的新版本，校验 MD5（和 SHA-256）后替换。");
  cmd->add_flag("--check", *check, "只显示可用的新版本");
  cmd->callback([&ctx, check] {
    ctx.run = [check](client::ClientContext& c, CliUi& ui) { return cmdUpdate(c, ui, *check); };
  });
}

}  // namespace kx::cli
