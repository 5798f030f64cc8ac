#pragma once
// What every part of the client core shares for one run: directories, deployment settings,
// config.ini and the two stored secrets, the values drawn or read at start-up, the closing flag
// and the UiPort.
#include "client/app/ui_port.h"
#include "core/ini/deploy.h"
#include "core/ini/ini_file.h"
#include "core/ini/settings.h"
#include "core/proto/envelope.h"
#include "platform/platform.h"

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace kx::client {

/// The version this client announces; a program built as another version passes its own to create().
inline constexpr std::string_view kClientVersion = "1.0.7";

class ClientContext {
public:
  /// Loads the deploy.ini runDir uses (its own, else the installed one), creates the working
  /// directory runDir/kavrix/ and reads the settings. On failure returns nullptr and error names what is missing (Chinese).
  static std::unique_ptr<ClientContext> create(const std::filesystem::path& runDir, UiPort& ui,
                                               std::unique_ptr<platform::Platform> platform, std::string& error,
                                               std::string_view version = kClientVersion);

  const std::filesystem::path& runDir() const { return runDir_; }
  /// Run directory + "/kavrix/".
  const std::filesystem::path& workDir() const { return workDir_; }
  const ini::DeploySettings& deploy() const { return deploy_; }
  ini::IniFile& config() { return config_; }
  ini::AccountStore& accounts() { return accounts_; }
  ini::DeviceCodeStore& deviceCodes() { return deviceCodes_; }
  /// The tunnel secret beside the device code; never shown.
  ini::DeviceCodeStore& tunnelSecrets() { return tunnelSecrets_; }
  /// The settings as read at start-up (其他程序集.读取本地设置).
  const ini::LocalSettings& settings() const { return settings_; }
  UiPort& ui() { return ui_; }
  platform::Platform& platform() { return *platform_; }

  std::string_view version() const { return version_; }
  const std::string& osName() const { return osName_; }
  long pid() const { return pid_; }
  /// The 8 digits drawn once a run, and the link key derived from them.
  const std::string& clientKeyNumber() const { return clientKeyNumber_; }
  const std::string& linkKey() const { return linkKey_; }
  /// The keys of the current terminal connection (the link key until one offers a strong key).
  proto::ClientLinkKeys& linkKeys() { return *linkKeys_; }

  /// The closing flag: once requested, every worker loop ends after its current pass.
  std::stop_token closing() const { return closing_.get_token(); }
  bool isClosing() const { return closing_.stop_requested(); }
  void setClosing() { closing_.request_stop(); }

  /// 其他程序集.线程信息框: empty text shows nothing; "【kill】" is removed and marks the box as
  /// one that closes the client; an empty title becomes "提示".
  void threadMessageBox(std::string text, std::string title = {});
  /// 其他程序集.显示提示框: colour code as on the wire, seconds 0 (or less) means 3.
  void showNotice(const std::string& text, int colourCode, int seconds);

private:
  ClientContext(std::filesystem::path runDir, ini::DeploySettings deploy, UiPort& ui,
                std::unique_ptr<platform::Platform> platform);

  std::filesystem::path runDir_, workDir_;
  ini::DeploySettings deploy_;
  ini::IniFile config_;
  ini::AccountStore accounts_;
  ini::DeviceCodeStore deviceCodes_;
  ini::DeviceCodeStore tunnelSecrets_;
  ini::LocalSettings settings_;
  UiPort& ui_;
  std::unique_ptr<platform::Platform> platform_;
  std::string version_{kClientVersion};
  std::string osName_;
  long pid_ = 0;
  std::string clientKeyNumber_, linkKey_;
  std::unique_ptr<proto::ClientLinkKeys> linkKeys_;
  std::stop_source closing_;
};

}  // namespace kx::client
