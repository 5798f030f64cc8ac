#pragma once
// The client's per-machine settings in config.ini, the stored account (user.dat) and the
// enciphered device code. Keys of the two secrets come from deploy.ini, never from code.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/ini/ini_file.h"

namespace kx::ini {

inline constexpr std::string_view kLocalSection = "本机设置";
inline constexpr std::string_view kKeyAutostart = "开机自启";
inline constexpr std::string_view kKeyServiceOnly = "服务运行";
inline constexpr std::string_view kKeyCloseAction = "点击关闭";
inline constexpr std::string_view kKeyDisableDpiScaling = "禁用DPI缩放";
inline constexpr std::string_view kKeyStyledMessageBoxes = "美化信息提示框";
inline constexpr std::string_view kKeyQrRenderer = "二维码";
inline constexpr std::string_view kKeyDockDetailWindow = "详细信息窗口内置";
inline constexpr std::string_view kKeyMainOpacity = "主界面不透明度";
inline constexpr std::string_view kKeyChildOpacity = "子界面不透明度";
inline constexpr std::string_view kKeyShareLocalAccess = "局域网共享本地访问地址";

inline constexpr std::string_view kTrue = "真";
inline constexpr std::string_view kFalse = "假";
inline constexpr std::string_view kCloseExit = "退出软件";
inline constexpr std::string_view kCloseHide = "隐藏托盘";
inline constexpr std::string_view kQrZint = "zint";
inline constexpr std::string_view kQrJs = "js";

inline constexpr std::string_view kTunnelSection = "隧道配置";
inline constexpr std::string_view kKeyDeviceCode = "设备码";
/// The device's tunnel secret (from the login reply), what q7tunnel proves itself with.
inline constexpr std::string_view kKeyTunnelSecret = "隧道密钥";

inline constexpr std::string_view kOpacityRefusal = "不透明度范围 70 - 100，请填写整数";

enum class CloseAction { HideToTray, Exit };
enum class QrRenderer { Js, Zint };

/// The settings as start-up reads them (其他程序集.读取本地设置). The initial state of every
/// toggle is on; a value other than "真" turns a plain toggle off (autostart, service mode), while
/// the defaulted ones (DPI, message boxes, docked window) stay on when their key is absent.
struct LocalSettings {
  bool autostart = false;              ///< 开机自启
  bool serviceOnly = false;            ///< 服务运行
  CloseAction closeAction = CloseAction::HideToTray;  ///< 点击关闭: only "退出软件" exits
  bool disableDpiScaling = true;       ///< 禁用DPI缩放
  bool styledMessageBoxes = true;      ///< 美化信息提示框
  QrRenderer qrRenderer = QrRenderer::Js;  ///< 二维码: only "zint" picks zint
  bool dockDetailWindow = true;        ///< 详细信息窗口内置
  int mainOpacity = 100;               ///< 主界面不透明度, percent 70-100
  int childOpacity = 100;              ///< 子界面不透明度, percent 70-100
  /// 局域网共享本地访问地址: a joined room's local access address listens on every interface, so
  /// the visitor's LAN reaches the host's room without its password. Off unless "真".
  bool shareLocalAccess = false;

  bool operator==(const LocalSettings&) const = default;
};

/// Reads without writing anything. Start-up then applies the result; applying autostart off
/// writes "假" back (writeAutostart), as the toggle routines do. A stored opacity that is not a
/// whole number from 70 to 100 reads as 100: a window must never become (nearly) invisible.
LocalSettings readLocalSettings(const IniFile& ini);

/// Writers of the toggle routines (其他程序集.开机自启设置, 服务运行设置, 禁用DPI缩放设置,
/// 美化信息提示框设置, 详细信息窗口内置设置): "真" / "假".
bool writeAutostart(IniFile& ini, bool on);
bool writeServiceOnly(IniFile& ini, bool on);
bool writeDisableDpiScaling(IniFile& ini, bool on);
bool writeStyledMessageBoxes(IniFile& ini, bool on);
bool writeDockDetailWindow(IniFile& ini, bool on);
bool writeShareLocalAccess(IniFile& ini, bool on);
/// 其他程序集.点击关闭设置: "退出软件" / "隐藏托盘".
bool writeCloseAction(IniFile& ini, CloseAction action);
/// 其他程序集.点击二维码设置: "zint" / "js".
bool writeQrRenderer(IniFile& ini, QrRenderer renderer);
/// Opacity choices: the percentage as decimal text. Values outside 70-100 are refused.
bool writeMainOpacity(IniFile& ini, int percent);
bool writeChildOpacity(IniFile& ini, int percent);

/// A custom opacity typed by the user: a whole number from 70 to 100 (surrounding blanks
/// allowed). On refusal, error holds "不透明度范围 70 - 100，请填写整数".
struct OpacityInput {
  int percent = 0;
  std::string error;
  bool ok() const { return error.empty(); }
};
OpacityInput parseOpacity(std::string_view text);

/// Window alpha for an opacity percentage: percent × 2.55, truncated (100 -> 255, 70 -> 178).
int opacityAlpha(int percent);

/// The stored account: user.dat = the double TEA envelope of the GBK compact JSON
/// {"username":…,"password":…} under the account-file key, raw bytes, no Base64.
struct StoredAccount {
  std::string username;
  std::string password;
};

class AccountStore {
 public:
  AccountStore(std::filesystem::path file, std::string accountFileKey)
      : file_(std::move(file)), key_(std::move(accountFileKey)) {}

  /// 其他程序集.保存本地账号密码: replaces the file atomically (owner-only permissions).
  bool save(std::string_view username, std::string_view password) const;
  /// 其他程序集.读取本地账号密码: both empty when the file is missing or does not decrypt/parse.
  StoredAccount read() const;
  /// 其他程序集.清除本地账号密码: true when the file is gone afterwards.
  bool clear() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::string key_;
};

/// The device code in section 隧道配置, key 设备码: Base64 of the double TEA envelope of its GBK
/// bytes under the device-code key. The tunnel program reads the same key. The tunnel secret is
/// kept the same way beside it under its own name (kKeyTunnelSecret).
class DeviceCodeStore {
 public:
  DeviceCodeStore(IniFile& ini, std::string deviceCodeKey, std::string_view name = kKeyDeviceCode)
      : ini_(ini), key_(std::move(deviceCodeKey)), name_(name) {}

  /// An empty code writes an empty value (the "clear and bind again" action). False, with
  /// nothing written, when the code cannot be enciphered (key shorter than 16 bytes).
  bool write(std::string_view code);
  /// The code, or fallback when the value is empty, not Base64 or does not decrypt.
  std::string read(std::string_view fallback = {}) const;

 private:
  IniFile& ini_;
  std::string key_;
  std::string name_;
};

}  // namespace kx::ini
