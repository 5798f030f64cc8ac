#include "ui/app/screenshots.h"

#include "ui/app/main_window.h"
#include "ui/app/notification_bar.h"
#include "ui/app/qt_ui_port.h"
#include "ui/app/settings_page.h"
#include "ui/common/flat_button.h"

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <memory>
#include <vector>

namespace kx::ui {

namespace {

struct Walk {
  QString dir;
  ScreenshotTargets t;
  std::vector<std::pair<int, std::function<void()>>> steps;  // delay before, action
  std::size_t next = 0;
  int waitedForLogin = 0;

  void save(QWidget* w, const QString& name) {
    if (w && w->isVisible()) w->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
  }
  void run(const std::shared_ptr<Walk>& self) {
    if (next >= steps.size()) {
      QApplication::quit();
      return;
    }
    auto& [delay, action] = steps[next++];
    QTimer::singleShot(delay, qApp, [self, &action] {
      action();
      self->run(self);
    });
  }
};

}  // namespace

void runScreenshots(const QString& dir, ScreenshotTargets targets) {
  QDir().mkpath(dir);
  auto w = std::make_shared<Walk>(Walk{dir, std::move(targets), {}});
  Walk* s = w.get();
  MainWindow& m = s->t.main;
  auto add = [s](int delay, std::function<void()> f) { s->steps.emplace_back(delay, std::move(f)); };

  // The client may log in by itself before the first shot; the cover is shown for it anyway.
  add(800, [s, &m] {
    const bool cover = m.coverShown();
    m.setCoverShown(true);
    s->save(&m, QStringLiteral("01-main-cover"));
    m.setCoverShown(cover);
  });
  add(0, [s] {
    if (s->t.showLogin) s->t.showLogin();
  });
  add(600, [s] { s->save(s->t.login, QStringLiteral("02-login")); });
  add(0, [s] {
    if (s->t.login) s->t.login->hide();
    s->t.ui.notice("欢迎使用 Kavrix 端口映射", client::NoticeColour::Green, 3);
  });
  add(300, [s] { s->save(&s->t.bar, QStringLiteral("03-notice-green")); });
  add(0, [s] { s->t.ui.notice("服务器异常，等 5 秒再试", client::NoticeColour::Red, 0); });
  add(1500, [s] { s->save(&s->t.bar, QStringLiteral("04-notice-red-fading")); });
  add(0, [s] {
    s->t.ui.ask(QStringLiteral("百度服务器：DNS 解析正常，延迟 23 ms\r\n终端服务器：DNS 解析正常，延迟 41 ms\r\n\r\n"
                               "测试结果：一切正常"),
                QStringLiteral("网络诊断结果"), {});
  });
  add(300, [s] { s->save(s->t.ui.currentBox(), QStringLiteral("05-message-box")); });
  add(0, [s] {
    if (QWidget* box = s->t.ui.currentBox()) box->close();
    s->t.ui.ask(QStringLiteral("确认要更新软件吗？"), QStringLiteral("提示"), {});
  });
  add(1300, [s] { s->save(s->t.ui.currentBox(), QStringLiteral("06-message-box-short")); });
  add(0, [s, &m] {
    if (QWidget* box = s->t.ui.currentBox()) box->close();
    m.setCoverShown(false);
  });
  const char* names[4] = {"07-page-rooms", "08-page-join", "09-page-messages", "10-page-settings-local"};
  for (int code = 1; code <= 4; ++code) {
    add(0, [&m, code] { m.switchPage(code); });
    add(200, [s, &m, name = QString::fromLatin1(names[code - 1])] { s->save(&m, name); });
  }
  add(0, [&m] { m.selectSettingsPage(2); });
  add(200, [s, &m] { s->save(&m, QStringLiteral("11-page-settings-appearance")); });
  add(0, [&m] {
    if (auto* b = m.settingsPage()->findChild<FlatButton*>(QStringLiteral("mainOpacity"))) b->click();
  });
  add(400, [s] {
    s->save(s->t.popup, QStringLiteral("12-opacity-choice"));
    if (s->t.popup) s->t.popup->hide();
  });
  add(0, [s, &m] {
    m.switchPage(1);
    m.setCoverShown(!(s->t.loggedIn && s->t.loggedIn()));
  });
  // With a stored account the client logs in by itself; give it a few seconds.
  for (int i = 0; i < 40; ++i)
    add(200, [s] {
      if (s->t.loggedIn && s->t.loggedIn() && s->waitedForLogin == 0) s->waitedForLogin = 1;
    });
  add(0, [s, &m] {
    if (s->waitedForLogin) s->save(&m, QStringLiteral("13-main-logged-in"));
  });
  w->run(w);
}

}  // namespace kx::ui
