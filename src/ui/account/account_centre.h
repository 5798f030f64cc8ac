#pragma once
/// The account centre as the desktop wires it: the account and plan buttons of the main window,
/// the personal-information window's shop, card pack, payment and consumption pages, the hooks
/// its buttons reach, and the pages the shop asks to bring up. One place, so the program and its
/// tests drive the same windows.
#include <QString>

#include <functional>

namespace kx::client {
class ClientApp;
}

namespace kx::ui {

class MainWindow;
class PersonalWindow;

struct AccountCentreWiring {
  std::function<void()> openTrafficLog;  ///< the more-information window's traffic-log page
  /// The app's confirmation box (text, then the answer); called on the UI thread.
  std::function<void(const QString& text, std::function<void(bool)> answer)> confirm;
};

/// Call once at start-up, on the UI thread, before the client starts.
void wireAccountCentre(PersonalWindow& window, MainWindow& main, client::ClientApp& app, AccountCentreWiring wiring);

}  // namespace kx::ui
