#pragma once
// State cells of the client core → the main window. Observers fire on worker threads; each
// render is queued to the UI thread.
#include "client/account/personal_centre.h"
#include "client/account/profile.h"
#include "client/app/state.h"
#include "client/link/terminal_client.h"
#include "client/login/login_state.h"

#include <functional>

namespace kx::ui {

class MainWindow;

/// Status button; a lost link (666, 666) restores the main window's busy buttons.
/// onConnected (optional) follows the link too (the tray icon).
void bindLink(MainWindow& main, client::StateCell<client::LinkView>& link, std::function<void(bool)> onConnected = {});
/// Account caption and cover picture.
void bindLogin(MainWindow& main, client::StateCell<client::LoginView>& login);
/// The plan caption while logged in.
void bindAccount(MainWindow& main, client::StateCell<client::AccountView>& account,
                 client::StateCell<client::LoginView>& login);

}  // namespace kx::ui
