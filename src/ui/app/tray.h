#pragma once
// The tray icon (tip "Kavrix 端口映射 " + version, a connected and a disconnected form) and its
// menu window with "打开设置      ", "切换账号      " and "退出应用      ".
#include "ui/common/frameless_window.h"

#include <QSystemTrayIcon>
#include <QTimer>

namespace kx::ui {

class FlatButton;

/// The tray menu window: stays on top and hides after a button or when it loses activation.
class TrayMenu : public FramelessWindow {
  Q_OBJECT
public:
  explicit TrayMenu(QWidget* parent = nullptr);
  /// Left edge 10 px left of the pointer, bottom 10 px below it.
  void popupAt(QPoint pointer);
  FlatButton* button(int i) const { return buttons_[i]; }

signals:
  void openSettings();
  void switchAccount();
  void quit();

protected:
  bool event(QEvent* e) override;

private:
  FlatButton* buttons_[3] = {};
  QTimer* pointerCheck_ = nullptr;
};

class Tray : public QObject {
  Q_OBJECT
public:
  explicit Tray(const QString& version, QObject* parent = nullptr);
  void setConnected(bool connected);
  TrayMenu& menu() { return menu_; }
  bool available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }
  void hide() { icon_.hide(); }

signals:
  void activatedPrimary();

private:
  QSystemTrayIcon icon_;
  TrayMenu menu_;
  bool connected_ = false;
};

}  // namespace kx::ui
