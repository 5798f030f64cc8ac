#pragma once
// The hidden screenshot modes of kavrix:
// `--screenshot-dir DIR` walks the windows through their states, writes each as a PNG into DIR
// and quits (scripts/screenshots); `--login-shot FILE` runs the client as usual and writes the
// main window once it is logged in (scripts/run, to show what a display-less machine shows).
#include <QString>

#include <filesystem>
#include <functional>

class QWidget;

namespace kx::client {
class ChoicePopupModel;
class FormModel;
class HostedRooms;
class IdentityFlow;
class JoinFlow;
class LoginFlow;
class ProcessPicker;
class PersonalCentre;
class SiteMessages;
}  // namespace kx::client

namespace kx::ui {

class LoginWindow;
class MainWindow;
class NotificationBar;
class QtUiPort;

struct ScreenshotTargets {
  MainWindow& main;
  NotificationBar& bar;
  QtUiPort& ui;
  LoginWindow* login = nullptr;
  QWidget* popup = nullptr;  ///< the choice popup
  QWidget* form = nullptr;   ///< the form window
  client::LoginFlow* loginFlow = nullptr;
  client::ChoicePopupModel* popupModel = nullptr;
  client::FormModel* formModel = nullptr;
  std::function<bool()> loggedIn;
  /// Starts the link; the logged-out states are taken before it, so a stored account cannot
  /// log in under them.
  std::function<void()> start;
  /// The hosted-room windows and the core they draw (filled by hand, no monitor running).
  client::HostedRooms* rooms = nullptr;
  client::ProcessPicker* picker = nullptr;
  QWidget* editor = nullptr;
  QWidget* info = nullptr;
  QWidget* moreInfo = nullptr;
  /// The visit core: the room page and the room log are filled through its states, no network.
  client::JoinFlow* join = nullptr;
  /// Site messages and identity verification, filled by hand like the rooms.
  client::SiteMessages* messages = nullptr;
  client::IdentityFlow* identity = nullptr;
  /// The run directory (template pictures are cached under it).
  std::filesystem::path runDir;
  /// The personal information window and its core (profile, plan and devices from the service).
  QWidget* personal = nullptr;
  client::PersonalCentre* personalCentre = nullptr;
  /// The account centre's shop and records pages, written into the directory given (before the
  /// link starts).
  std::function<void(const QString& dir)> accountPages;
};

void runScreenshots(const QString& dir, ScreenshotTargets targets);

/// Writes the main window to file (complete files only: written aside, then renamed) once the
/// client is logged in and the pages show.
void runLoginShot(const QString& file, MainWindow& main, std::function<bool()> loggedIn);

}  // namespace kx::ui
