/*
 * Builds the state shared by one run and passes messages on to the user interface. create() does
 * the steps that can fail, returning nullptr with an error text, and only then calls the private
 * constructor, which opens the stores, reads the settings and derives the link keys. The two
 * message methods turn wire conventions into plain UiPort calls.
 */
#include "client/app/context.h"

#include "core/ini/run_dir.h"
#include "core/proto/envelope.h"

#include <system_error>

namespace kx::client {

namespace fs = std::filesystem;

std::unique_ptr<ClientContext> ClientContext::create(const fs::path& runDir, UiPort& ui,
                                                     std::unique_ptr<platform::Platform> platform, std::string& error,
                                                     std::string_view version) {
  const fs::path deployIni = ini::findDeployIni(runDir, ini::programDir());
  auto load = ini::loadDeploySettings(deployIni);
  if (!load.settings) {
    // The hint is added only when the file that failed isn't already the run directory's own copy.
    error = load.error;
    // The installed template serves everyone; a user's own copy is what most need instead.
    if (deployIni != ini::deployIniPath(runDir))
      error += "（也可以把服务提供的 deploy.ini 放到 " + ini::deployIniPath(runDir).string() + "）";
    return nullptr;
  }
  std::error_code ec;
  // With an error_code the call reports failure instead of throwing, and a directory that already
  // exists is no error.
  fs::create_directories(runDir / "kavrix", ec);
  if (ec) {
    error = "无法创建工作目录 " + (runDir / "kavrix").string() + "：" + ec.message();
    return nullptr;
  }
  if (!platform) platform = platform::makePlatform();
  std::unique_ptr<ClientContext> ctx(new ClientContext(runDir, std::move(*load.settings), ui, std::move(platform)));
  ctx->version_ = std::string(version);
  return ctx;
}

// Members are initialised in the header's order, not this list's: runDir_ before workDir_, and
// deploy_ and config_ before the stores built from them. workDir_ reads the member because the
// parameter has been moved from.
ClientContext::ClientContext(fs::path runDir, ini::DeploySettings deploy, UiPort& ui,
                             std::unique_ptr<platform::Platform> platform)
    : runDir_(std::move(runDir)),
      workDir_(runDir_ / "kavrix"),
      deploy_(std::move(deploy)),
      config_(workDir_ / "config.ini"),
      accounts_(workDir_ / "user.dat", deploy_.accountFileKey),
      deviceCodes_(config_, deploy_.deviceCodeKey),
      tunnelSecrets_(config_, deploy_.deviceCodeKey, ini::kKeyTunnelSecret),
      ui_(ui),
      platform_(std::move(platform)) {
  settings_ = ini::readLocalSettings(config_);
  // The plain toggles are written back as "假" when they are not on; the value is only rewritten
  // when it differs, since the tunnel program reads the same file.
  if (!settings_.autostart && config_.get(ini::kLocalSection, ini::kKeyAutostart) != ini::kFalse)
    ini::writeAutostart(config_, false);
  if (!settings_.serviceOnly && config_.get(ini::kLocalSection, ini::kKeyServiceOnly) != ini::kFalse)
    ini::writeServiceOnly(config_, false);
  osName_ = platform_->osName();
  pid_ = platform_->processId();
  clientKeyNumber_ = proto::drawClientKeyNumber();
  linkKey_ = proto::linkKeyFor(clientKeyNumber_);
  linkKeys_ = std::make_unique<proto::ClientLinkKeys>(linkKey_);
}

void ClientContext::threadMessageBox(std::string text, std::string title) {
  if (text.empty()) return;
  static constexpr std::string_view kKill = "【kill】";
  bool kill = false;
  // The search resumes at the same position, since erasing pulls the rest of the text forward:
  // "【kill】【kill】再见" loses both markers. A text of nothing but the marker still opens a box, as
  // emptiness is tested before.
  for (auto pos = text.find(kKill); pos != std::string::npos; pos = text.find(kKill, pos)) {
    text.erase(pos, kKill.size());
    kill = true;
  }
  if (title.empty()) title = "提示";
  ui_.messageBox(text, title, kill);
}

void ClientContext::showNotice(const std::string& text, int colourCode, int seconds) {
  // Codes other than 0 and 1 all come out orange.
  const NoticeColour colour = colourCode == 0   ? NoticeColour::Green
                              : colourCode == 1 ? NoticeColour::Red
                                                : NoticeColour::Orange;
  ui_.notice(text, colour, seconds <= 0 ? 3 : seconds);
}

}  // namespace kx::client
