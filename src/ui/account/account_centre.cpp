/*
 * Joins the account window, the main window and the client's models, so that a click becomes a
 * call on a model and a page asked for by the shop comes up in the window. Model callbacks that
 * touch windows are posted through onUi(). The lambdas hold references to the main window and the
 * app, so both must outlive the connections made here.
 */
#include "ui/account/account_centre.h"

#include "client/app/client_app.h"
#include "ui/account/personal_window.h"
#include "ui/account/record_pages.h"
#include "ui/account/shop_pages.h"
#include "ui/app/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QMetaObject>

namespace kx::ui {

namespace {

/// State observers fire on worker threads; windows change on the UI thread.
template <class F>
void onUi(F&& f) {
  // The call is queued even when made on the UI thread, so it runs after the caller has returned;
  // whatever it needs must be captured by value.
  QMetaObject::invokeMethod(qApp, std::forward<F>(f), Qt::QueuedConnection);
}

}  // namespace

void wireAccountCentre(PersonalWindow& window, MainWindow& main, client::ClientApp& app, AccountCentreWiring wiring) {
  // Worked out at each call, so panels follow the main window after it has moved.
  std::function<client::ScreenRect()> mainRect = [&main] {
    const QPoint c = main.visibleCorner();
    return client::ScreenRect{c.x(), c.y(), MainWindow::kWidth, MainWindow::kHeight};
  };
  window.setMainRect(mainRect);
  window.setPage(client::PersonalPage::Shop, new ShopPage(app.shop()));
  window.setPage(client::PersonalPage::CardPack, new CardPackPage(app.shop(), app.records()));
  window.setPage(client::PersonalPage::Payment, new PaymentPage(app.shop()));
  auto* consumption = new ConsumptionPage(app.records());
  consumption->setConfirm(wiring.confirm);
  window.setPage(client::PersonalPage::Consumption, consumption);

  // Starts from the hooks already set, so those not replaced below stay in force.
  client::PersonalCentre::Hooks hooks = app.personal().hooks();
  hooks.openShop = [&app] { app.shop().open(); };
  hooks.requestCoupons = [&app] { app.shop().openCardPack(); };
  hooks.requestConsumption = [&app] { app.records().requestConsumption(); };
  hooks.openTrafficLog = [open = wiring.openTrafficLog] {
    if (open) onUi(open);
  };
  app.personal().setHooks(std::move(hooks));

  app.shop().pageRequest().subscribe([&app, mainRect](const client::AccountPageRequest& r) {
    if (r.page == client::AccountPage::None) return;
    // The cast carries the number across, so AccountPage and PersonalPage must number their pages
    // alike. mainRect() reads a widget and is therefore called inside the posted part.
    onUi([&app, mainRect, page = static_cast<client::PersonalPage>(static_cast<int>(r.page))] {
      app.personal().showPage(page, mainRect());
    });
  });

  // The account button opens the profile panel (the login window while logged out); the plan
  // button the plan summary.
  QObject::connect(&main, &MainWindow::accountClicked, &window, [&app, mainRect] {
    if (!app.login().view().get().loggedIn())
      app.login().showWindow(true, client::PageLogin);
    else
      app.personal().openPanel(client::PersonalPage::Profile, mainRect());
  });
  QObject::connect(&main, &MainWindow::planClicked, &window,
                   [&app, mainRect] { app.personal().openPanel(client::PersonalPage::Plan, mainRect()); });

  client::DeviceList& devices = app.rooms().devices();
  // With no confirmation box the answer is no, so the device list is not left waiting for one.
  devices.setConfirm([confirm = wiring.confirm](const std::string& text, std::function<void(bool)> answer) {
    onUi([confirm, t = QString::fromStdString(text), answer = std::move(answer)] {
      if (confirm) confirm(t, answer);
      else if (answer) answer(false);
    });
  });
  // The clipboard belongs to the UI thread, hence the copy of the text and the post.
  devices.setClipboard([](const std::string& text) {
    onUi([t = QString::fromStdString(text)] { QApplication::clipboard()->setText(t); });
  });
}

}  // namespace kx::ui
