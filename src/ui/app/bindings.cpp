#include "ui/app/bindings.h"

#include "ui/app/main_window.h"

#include <QApplication>
#include <QPointer>

#include <ctime>

namespace kx::ui {

namespace {
template <class F>
void onUi(MainWindow& main, F&& f) {
  QMetaObject::invokeMethod(&main, std::forward<F>(f), Qt::QueuedConnection);
}
}  // namespace

void bindLink(MainWindow& main, client::StateCell<client::LinkView>& link, std::function<void(bool)> onConnected) {
  auto render = [&main, onConnected](const client::LinkView& l) {
    onUi(main, [&main, onConnected, l] {
      main.setLinkStatus(QString::fromStdString(l.statusText), l.connected);
      if (onConnected) onConnected(l.connected);
      if (!l.connected) main.restoreBusyButtons();
    });
  };
  link.subscribe(render);
  render(link.get());
}

void bindLogin(MainWindow& main, client::StateCell<client::LoginView>& login) {
  auto render = [&main](const client::LoginView& v) {
    onUi(main, [&main, account = v.accountLabel, cover = v.coverShown] {
      main.setAccountCaption(QString::fromStdString(account));
      main.setCoverShown(cover);
    });
  };
  login.subscribe(render);
  render(login.get());
}

void bindAccount(MainWindow& main, client::StateCell<client::AccountView>& account,
                 client::StateCell<client::LoginView>& login) {
  auto render = [&main, &login](const client::AccountView& a) {
    const bool in = login.get().loggedIn();
    onUi(main, [&main, line = in ? client::planLine(a.profile, std::time(nullptr)) : std::string()] {
      main.setPlanCaption(QString::fromStdString(line));
    });
  };
  account.subscribe(render);
  render(account.get());
}

}  // namespace kx::ui
