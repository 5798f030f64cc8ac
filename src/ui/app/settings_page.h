#pragma once
// The settings page of the main window: "本机设置" (toggles, close choice, QR renderer, service
// buttons) and "界面设置" (opacity of the main and the other windows). Every change is written
// to config.ini at once and handed to the effect hooks.
#include "core/ini/ini_file.h"
#include "core/ini/settings.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QStackedWidget;

namespace kx::ui {

class FlatButton;
class ToggleIndicator;

/// How the page asks the user: the shared choice popup and the form
/// window. Replaceable so the page does not depend on those windows.
class SettingsAsker {
public:
  virtual ~SettingsAsker() = default;
  /// Offers options near anchor; done(index) only when one was picked.
  virtual void choose(const QString& kind, const QStringList& options, QWidget* anchor,
                      std::function<void(int index)> done) = 0;
  /// Asks for a custom opacity in the form window; the answer comes back through
  /// SettingsPage::applyCustomOpacity (or the form's own rule, which applies it the same way).
  virtual void askCustomOpacity(bool mainWindow) = 0;
};

/// What the page's switches do beyond config.ini: the autostart entries of the client and of
/// the tunnel program. Empty hooks do nothing (screenshots, tests without a machine).
struct ServiceHooks {
  std::function<void(bool on)> clientAutostart;  ///< the client's own entry "Kavrix 端口映射"
  std::function<void(bool on)> tunnelAutostart;  ///< service-only: the "Kavrix 隧道程序" entry
};

class SettingsPage : public QWidget {
  Q_OBJECT
public:
  /// config may be null (nothing is written, as in screenshots without a run directory).
  SettingsPage(ini::IniFile* config, const ini::LocalSettings& initial, QWidget* parent = nullptr);

  void setAsker(SettingsAsker* asker) { asker_ = asker; }
  void setServiceHooks(ServiceHooks hooks) { hooks_ = std::move(hooks); }
  /// 选择设置模块: 1 "本机设置", 2 "界面设置".
  void selectSubPage(int sub);
  int subPage() const { return sub_; }

  const ini::LocalSettings& settings() const { return settings_; }

  // The toggle routines with their use-state flag: nullopt inverts, a value applies it.
  /// 其他程序集.开机自启设置: off also turns service-only off.
  void setAutostart(std::optional<bool> on = {});
  /// 其他程序集.服务运行设置: on registers the tunnel program's autostart entry, turns
  /// "开机启动软件" on when it is off and then removes the client's own entry; off removes the tunnel
  /// program's entry.
  void setServiceOnly(std::optional<bool> on = {});
  void setDisableDpiScaling(std::optional<bool> on = {});
  void setStyledBoxes(std::optional<bool> on = {});
  void setDockDetailWindow(std::optional<bool> on = {});
  /// 局域网共享本地访问地址: applies from the next join.
  void setShareLocalAccess(std::optional<bool> on = {});
  void setCloseAction(ini::CloseAction a);
  void setQrRenderer(ini::QrRenderer r);
  /// percent 70-100; write = store it in config.ini.
  void setMainOpacity(int percent, bool write);
  void setChildOpacity(int percent, bool write);
  /// The opacity choice ("100%", "95%", "90%", "85%", "自定义") of kind "主界面不透明度" or
  /// "子界面不透明度"; custom goes through the form window.
  void pickOpacity(bool mainWindow, int index);
  /// A typed opacity: a whole number 70-100 is applied and written, anything else refused
  /// with "不透明度范围 70 - 100，请填写整数".
  void applyCustomOpacity(bool mainWindow, const QString& text);

  ToggleIndicator* toggle(const QString& caption) const;
  FlatButton* button(const QString& caption) const;
  QString mainOpacityText() const;
  QString childOpacityText() const;

  /// The tunnel program's status line ("运行中，进程ID：…") and version line
  /// ("服务进程状态（q7tunnel …）"); an empty status shows that it appears after login.
  void setTunnelStatus(const QString& status);
  void setTunnelVersionLine(const QString& line);
  QString tunnelStatusText() const;
  QString tunnelVersionText() const;

signals:
  void styledBoxesChanged(bool on);
  void shareLocalAccessChanged(bool on);
  void mainOpacityChanged(int percent);
  void childOpacityChanged(int percent);
  void restartServiceClicked();
  void rebindClicked();
  void copyGroupClicked();
  /// A refusal to show in a message box.
  void messageRequested(const QString& text, const QString& title);

private:
  void render();
  QWidget* buildLocal();
  QWidget* buildAppearance();
  ToggleIndicator* addToggle(QWidget* parent, const QString& caption, int x, int y);
  void write(bool ok);

  ini::IniFile* config_;
  ini::LocalSettings settings_;
  SettingsAsker* asker_ = nullptr;
  ServiceHooks hooks_;
  QLabel* tunnelVersion_ = nullptr;
  QLabel* tunnelStatus_ = nullptr;
  int sub_ = 1;
  FlatButton* subButtons_[2] = {};
  QWidget* subMarker_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  std::vector<ToggleIndicator*> toggles_;
  std::vector<FlatButton*> buttons_;
  FlatButton* mainOpacity_ = nullptr;
  FlatButton* childOpacity_ = nullptr;
};

}  // namespace kx::ui
