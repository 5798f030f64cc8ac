/*
 * Carries the state cells' changes over to the main window. Each bind function builds a render
 * closure, subscribes it, then runs it once with the cell's current value, so the window is filled
 * without waiting for a change. The closures capture what they need by copy and touch the widgets
 * only inside onUi.
 */
#include "ui/app/bindings.h"

#include "ui/app/main_window.h"
#include "ui/common/flat_button.h"
#include "ui/common/style.h"

#include <QApplication>
#include <QPointer>

#include <ctime>

namespace kx::ui {

namespace {
// The call is queued with main as its context, so it runs in main's thread and Qt drops it if main
// is destroyed first.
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
  // Subscribe first: a change arriving between these two steps would otherwise go undrawn.
  link.subscribe(render);
  render(link.get());
}

void bindLogin(MainWindow& main, client::StateCell<client::LoginView>& login) {
  auto render = [&main](const client::LoginView& v) {
    const client::AccountButtonFit fit = client::fitAccountButton(v.accountLabel, !v.loggedIn());
    onUi(main, [&main, fit, cover = v.coverShown] {
      main.setAccountButton(QString::fromStdString(fit.caption), fit.left, fit.width);
      main.setCoverShown(cover);
    });
  };
  login.subscribe(render);
  render(login.get());
}

void bindAccount(MainWindow& main, client::StateCell<client::AccountView>& account,
                 client::StateCell<client::LoginView>& login) {
  auto render = [&main, &login](const client::AccountView& a) {
    // Login is read at each account update; while logged out the caption is empty, which hides the
    // plan button.
    const bool in = login.get().loggedIn();
    const client::ProfileLines lines = client::profileLines(a.profile, std::time(nullptr), {});
    onUi(main, [&main, caption = in ? lines.planCaption : std::string(), trial = lines.trialPlan] {
      main.setPlanCaption(QString::fromStdString(caption));
      // The trial plan reads light grey; any other plan takes the account button's colour.
      main.planButton()->setTextColour(trial ? style::kTextSecondary : style::kTextPrimary);
    });
  };
  account.subscribe(render);
  render(account.get());
}

}  // namespace kx::ui
