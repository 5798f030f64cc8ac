#pragma once
// The hidden `--screenshot-dir DIR` mode: walks the windows through their states, writes each
// as a PNG into DIR and quits. Used by scripts/screenshots to check the look.
#include <QString>

#include <functional>

class QWidget;

namespace kx::ui {

class MainWindow;
class NotificationBar;
class QtUiPort;

struct ScreenshotTargets {
  MainWindow& main;
  NotificationBar& bar;
  QtUiPort& ui;
  QWidget* login = nullptr;
  QWidget* popup = nullptr;  ///< the choice popup, opened by the opacity button
  std::function<bool()> loggedIn;
  std::function<void()> showLogin;
};

void runScreenshots(const QString& dir, ScreenshotTargets targets);

}  // namespace kx::ui
