#include "ui/app/screenshots.h"

#include "client/app/choice_popup_model.h"
#include "client/app/form_dispatch.h"
#include "client/app/ui_port.h"
#include "client/login/login_flow.h"
#include "ui/app/main_window.h"
#include "ui/app/notification_bar.h"
#include "ui/app/qt_ui_port.h"
#include "ui/app/settings_page.h"
#include "ui/common/flat_button.h"
#include "ui/login/login_window.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

namespace kx::ui {

namespace {

bool savePng(QWidget* w, const QString& path) {
  if (!w || !w->isVisible()) return false;
  // Aside first, so a reader polling for the file never sees half of it.
  const QString part = path + QStringLiteral(".part");
  if (!w->grab().save(part, "PNG")) return false;
  QFile::remove(path);
  return QFile::rename(part, path);
}

/// A step runs after its delay; one that returns false is tried again after the same delay
/// until its tries are used up (waiting for the login).
struct Step {
  int delay;
  std::function<bool()> action;
  int tries = 1;
};

struct Walk {
  QString dir;
  ScreenshotTargets t;
  std::vector<Step> steps;
  std::size_t next = 0;
  QStringList missing;

  void save(QWidget* w, const QString& name) {
    if (!savePng(w, QDir(dir).filePath(name + QStringLiteral(".png")))) missing << name;
  }
  void run(const std::shared_ptr<Walk>& self) {
    if (next >= steps.size()) {
      for (const QString& name : missing) std::fprintf(stderr, "没有截到 %s\n", qPrintable(name));
      QApplication::exit(missing.isEmpty() ? 0 : 1);
      return;
    }
    QTimer::singleShot(steps[next].delay, qApp, [self] {
      Step& s = self->steps[self->next];
      if (s.action() || --s.tries <= 0) ++self->next;
      self->run(self);
    });
  }
};

}  // namespace

void runScreenshots(const QString& dir, ScreenshotTargets targets) {
  QDir().mkpath(dir);
  auto w = std::make_shared<Walk>(Walk{dir, std::move(targets), {}, 0, {}});
  Walk* s = w.get();
  MainWindow& m = s->t.main;
  auto add = [s](int delay, std::function<void()> f) {
    s->steps.push_back({delay, [f = std::move(f)] { return f(), true; }});
  };
  auto shot = [s, add](int delay, std::function<QWidget*()> window, QString name) {
    add(delay, [s, window = std::move(window), name = std::move(name)] { s->save(window(), name); });
  };
  auto mainShot = [shot, &m](int delay, QString name) { shot(delay, [&m] { return &m; }, std::move(name)); };

  // Logged out: the link is not started yet.
  mainShot(800, QStringLiteral("main-cover"));

  if (s->t.login) {
    static const char* const modes[] = {"login", "register", "password", "verify", "email", "identity", "face"};
    for (int page = client::PageLogin; page <= client::PageFaceCode; ++page) {
      add(0, [s, page] {
        // The verify page is reached by a login reply that names the masked e-mail.
        if (page == client::PageVerifyEmail && s->t.loginFlow)
          s->t.loginFlow->view().update([](client::LoginView& v) { v.verifyEmail = "de***@example.com"; });
        s->t.login->changeMode(page);
      });
      shot(400, [s] { return s->t.login; }, QStringLiteral("login-") + QLatin1String(modes[page]));
    }
    // The device chooser row and its popup, as after a login reply that asks for a device.
    if (s->t.loginFlow && s->t.popupModel) {
      add(0, [s] {
        s->t.login->changeMode(client::PageLogin);
        s->t.loginFlow->view().update([](client::LoginView& v) {
          v.deviceRowShown = true;
          v.deviceChoiceText =
              R"([MAX=0]{"sn":"K7Q2M9X4","sn_name":"办公室电脑"}{"sn":"P3H8D1W6","sn_name":"家里的笔记本"})";
        });
      });
      shot(400, [s] { return s->t.login; }, QStringLiteral("login-device"));
      add(0, [s] { s->t.login->deviceChooser()->click(); });
      shot(400, [s] { return s->t.popup; }, QStringLiteral("popup-device"));
      add(0, [s] {
        s->t.popupModel->hide();
        s->t.loginFlow->view().update([](client::LoginView& v) {
          v.deviceRowShown = false;
          v.deviceChoiceText.clear();
          v.verifyEmail.clear();
        });
      });
    }
    add(300, [s] { s->t.login->changeMode(client::PageLogin); });
    add(0, [s] {
      if (s->t.loginFlow) s->t.loginFlow->showWindow(false, client::PageLogin);
    });
  }

  add(300, [s] { s->t.ui.notice("欢迎使用 Kavrix 端口映射", client::NoticeColour::Green, 3); });
  shot(400, [s] { return &s->t.bar; }, QStringLiteral("notice-green"));
  add(0, [s] { s->t.ui.notice("服务器异常，等 5 秒再试", client::NoticeColour::Red, 0); });
  shot(400, [s] { return &s->t.bar; }, QStringLiteral("notice-red"));
  add(0, [s] { s->t.ui.notice("正在诊断中，请等待弹窗", client::NoticeColour::Orange, 3); });
  shot(400, [s] { return &s->t.bar; }, QStringLiteral("notice-orange"));

  add(0, [s] {
    s->t.ui.ask(QStringLiteral("百度服务器：DNS 解析正常，延迟 23 ms\r\n终端服务器：DNS 解析正常，延迟 41 ms\r\n\r\n"
                               "测试结果：一切正常"),
                QStringLiteral("网络诊断结果"), {});
  });
  // After the first tick, so the title shows the countdown.
  shot(1300, [s] { return s->t.ui.currentBox(); }, QStringLiteral("messagebox"));
  add(0, [s] {
    if (QWidget* box = s->t.ui.currentBox()) box->close();
  });

  if (s->t.formModel) {
    add(300, [s] {
      s->t.formModel->open("", "主界面不透明度", "请输入不透明度（70 - 100）", "", 0, 0, "", false, "", false, "");
    });
    shot(400, [s] { return s->t.form; }, QStringLiteral("form-one"));
    add(0, [s] {
      s->t.formModel->close();
      s->t.formModel->open("", "新增白名单记录", "备注", "1 条记录只能写一个 IP 或地区名字", 0, 0, "", true, "信息",
                           true, "");
    });
    shot(400, [s] { return s->t.form; }, QStringLiteral("form-two"));
    add(0, [s] { s->t.formModel->close(); });
  }

  // Logged in: the stored account logs in by itself once the link is up.
  add(300, [s] {
    if (s->t.start) s->t.start();
  });
  s->steps.push_back({200, [s, &m] { return s->t.loggedIn && s->t.loggedIn() && !m.coverShown(); }, 150});
  add(0, [s, &m] {
    if (!(s->t.loggedIn && s->t.loggedIn())) {
      s->missing << QStringLiteral("登录后的页面（演示账号没有登录上）");
      s->next = s->steps.size() - 1;  // straight to the last (empty) step
    }
  });
  static const char* const pages[] = {"rooms", "join", "messages", "settings"};
  for (int code = MainWindow::MyRooms; code <= MainWindow::Settings; ++code) {
    add(code == MainWindow::MyRooms ? 1000 : 0, [&m, code] { m.switchPage(code); });
    mainShot(400, QStringLiteral("main-") + QLatin1String(pages[code - 1]));
  }
  add(0, [&m] { m.selectSettingsPage(1); });
  mainShot(300, QStringLiteral("main-settings-local"));
  add(0, [&m] { m.selectSettingsPage(2); });
  mainShot(300, QStringLiteral("main-settings-appearance"));
  add(0, [&m] {
    if (auto* b = m.settingsPage()->findChild<FlatButton*>(QStringLiteral("mainOpacity"))) b->click();
  });
  shot(400, [s] { return s->t.popup; }, QStringLiteral("popup-opacity"));
  add(0, [s, &m] {
    if (s->t.popupModel) s->t.popupModel->hide();
    m.selectSettingsPage(1);
    m.switchPage(MainWindow::MyRooms);
  });
  add(0, [] {});
  w->run(w);
}

void runLoginShot(const QString& file, MainWindow& main, std::function<bool()> loggedIn) {
  auto* poll = new QTimer(qApp);
  QObject::connect(poll, &QTimer::timeout, qApp, [poll, file, &main, loggedIn = std::move(loggedIn)] {
    if (!loggedIn() || main.coverShown()) return;
    poll->stop();
    poll->deleteLater();
    // The account and plan captions arrive just after the login; let them show.
    QTimer::singleShot(1000, qApp, [file, &main] {
      if (!savePng(&main, file)) std::fprintf(stderr, "主界面截图没有写成：%s\n", qPrintable(file));
    });
  });
  poll->start(200);
}

}  // namespace kx::ui
