/*
 * Takes pictures of the client's windows by driving them through prepared states on the Qt event
 * loop. runScreenshots first builds a complete list of timed steps, then Walk runs them one after
 * another: one step puts a view, a store or a window into a state, and a following one grabs the
 * window after a pause that lets it repaint. The steps share one Walk, which also gathers the
 * names that could not be saved and turns them into the exit code. Later steps build on the page,
 * popup or sample data that earlier ones left, so their order matters. runLoginShot stands apart:
 * it polls a running client and saves a single picture without quitting.
 */
#include "ui/app/screenshots.h"

#include "client/account/personal_centre.h"
#include "client/app/choice_popup_model.h"
#include "client/app/form_dispatch.h"
#include "client/app/ui_port.h"
#include "client/account/identity_flow.h"
#include "client/account/site_messages.h"
#include "client/login/login_flow.h"
#include "client/p2p/join_flow.h"
#include "client/p2p/room_log.h"
#include "client/rooms/hosted_rooms.h"
#include "ui/app/main_window.h"
#include "ui/app/notification_bar.h"
#include "ui/app/qt_ui_port.h"
#include "ui/app/settings_page.h"
#include "ui/common/flat_button.h"
#include "ui/login/identity_pages.h"
#include "ui/login/login_window.h"
#include "ui/p2p/join_page.h"
#include "ui/rooms/more_info_window.h"
#include "ui/rooms/client_rooms.h"
#include "ui/rooms/rooms_page.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace kx::ui {

namespace {

// Returns false for a null or hidden window and for a failed write; Walk::save turns that into a
// missing name.
bool savePng(QWidget* w, const QString& path) {
  if (!w || !w->isVisible()) return false;
  // Aside first, so a reader polling for the file never sees half of it.
  const QString part = path + QStringLiteral(".part");
  // The format is given outright because Qt would otherwise take it from the file suffix, and
  // ".part" names no image format. A failure here leaves an older picture at path untouched.
  if (!w->grab().save(part, "PNG")) return false;
  // QFile::rename does not overwrite, so a picture from an earlier run has to go first or the
  // rename would fail. The result of remove is ignored because the file may simply not exist yet.
  QFile::remove(path);
  return QFile::rename(part, path);
}

/// A step runs after its delay; one that returns false is tried again after the same delay
/// until its tries are used up (waiting for the login).
struct Step {
  // Milliseconds before each try, the first one included.
  int delay;
  std::function<bool()> action;
  int tries = 1;
};

// The state of one run: the target directory, the windows, the step list and the position in it.
// The list has to be complete before run starts, because run keeps a reference into the vector
// while an action executes; an action that appended a step could move the storage from under it.
struct Walk {
  QString dir;
  ScreenshotTargets t;
  std::vector<Step> steps;
  std::size_t next = 0;
  // Names of states that were wanted but not written, plus a note when the login failed. One entry
  // is enough to make the exit code 1.
  QStringList missing;

  void save(QWidget* w, const QString& name) {
    // KX_SCREENSHOT_ONLY=word,word renders only the states whose names hold one of the words.
    const QStringList only = qEnvironmentVariable("KX_SCREENSHOT_ONLY").split(',', Qt::SkipEmptyParts);
    // Matching is by substring, so "room" picks main-rooms-cards, editor-room and more-room-log
    // alike. A state left out this way does not count as missing, and the steps that prepare it
    // still run, so the states after it look the same as in a full run.
    if (!only.isEmpty() && std::none_of(only.begin(), only.end(), [&](const QString& o) { return name.contains(o); }))
      return;
    if (!savePng(w, QDir(dir).filePath(name + QStringLiteral(".png")))) missing << name;
  }
  // Schedules the next step and returns; the timer callback runs it and calls run again, so the
  // event loop gets control between steps and can paint windows and deliver replies. Each callback
  // holds a copy of self, which keeps the Walk alive after runScreenshots has returned. When the
  // list is used up no new timer is made, and the last copy goes with its callback.
  void run(const std::shared_ptr<Walk>& self) {
    if (next >= steps.size()) {
      for (const QString& name : missing) std::fprintf(stderr, "没有截到 %s\n", qPrintable(name));
      QApplication::exit(missing.isEmpty() ? 0 : 1);
      return;
    }
    QTimer::singleShot(steps[next].delay, qApp, [self] {
      Step& s = self->steps[self->next];
      // A step that returns true moves the walk on at once without using up a try. One that
      // returns false costs a try, and while some are left next stays put, so the same step is
      // scheduled again with its full delay. After the last try the walk moves on regardless, so a
      // later step must check the outcome itself if it matters.
      if (s.action() || --s.tries <= 0) ++self->next;
      self->run(self);
    });
  }
};

/// Rooms of one device as the service lists them, with servers they name.
std::string demoRoomList(const std::string& sn) {
  // The rows below are filled by position and every member is a const char*, so two swapped values
  // still compile and end up under the wrong key. A row that is too short leaves null pointers,
  // which the string building below cannot take.
  struct Room {
    const char *id, *rand, *name, *protocol, *ip, *port, *mode, *type, *server, *publicPort, *mbps, *open, *password,
        *proxy, *firewall, *days, *encrypt, *time, *status;
  } rooms[] = {
      {"101", "4821", "我的世界生存服", "TCP", "127.0.0.1", "25565", "2", "1", "101", "31565", "1", "2", "mc2024", "1",
       "1", "1234567", "1", "[超时=30]", "正常"},
      {"102", "7730", "家里的 NAS 网页", "HTTPS", "192.168.1.20", "5001", "1", "1", "102", "nas.example.cn", "3", "1",
       "[HTTP]nas-pass", "1", "2", "12345", "2", "[超时=60]9:00-12:00 / 13:00-18:00", "正常"},
      {"103", "1956", "远程桌面", "TCP", "192.168.1.8", "3389", "1", "2", "201", "0", "2", "1", "", "2", "1", "1234567",
       "2", "[超时=30]", "正常"},
      {"104", "6402", "开发测试接口", "HTTP", "127.0.0.1", "8080", "1", "1", "101", "api.example.cn", "1", "1", "", "1",
       "1", "67", "1", "[超时=30]", "待启动"},
      {"105", "3318", "语音服务器 TeamSpeak", "UDP", "127.0.0.1", "9987", "2", "1", "102", "40987", "3", "2", "ts-123",
       "1", "1", "1234567", "1", "[超时=30]", "正常"},
      {"106", "9054", "幻兽帕鲁专用服", "UDP", "127.0.0.1", "8211", "1", "1", "101", "0", "1", "2", "", "1", "1",
       "1234567", "1", "[超时=30]", "正常"},
      {"107", "2267", "SSH 跳板机", "TCP", "10.0.0.5", "22", "1", "1", "102", "42022", "1", "1", "", "3", "2", "12345",
       "2", "[超时=120]", "正常"},
  };
  std::string text;
  for (const Room& r : rooms) {
    // The objects follow one another with no comma and no enclosing array. Values go in unescaped,
    // so a quote or backslash in a row or in sn would break the JSON. Member names differ from the
    // keys in places: days is written as safe_cycle and open as is_open.
    text += std::string("{\"nat_id\":") + r.id + ",\"uid_rand\":\"" + r.rand + "\",\"nat_name\":\"" + r.name +
            "\",\"protocol\":\"" + r.protocol + "\",\"n_ip\":\"" + r.ip + "\",\"n_port\":\"" + r.port +
            "\",\"nat_mode\":\"" + r.mode + "\",\"nat_type\":\"" + r.type + "\",\"nat_server_id\":\"" + r.server +
            "\",\"nat_port\":\"" + r.publicPort + "\",\"nat_mbps\":\"" + r.mbps + "\",\"is_open\":\"" + r.open +
            "\",\"nat_password\":\"" + r.password + "\",\"proxy_protocol\":\"" + r.proxy +
            "\",\"firewall_mode\":\"" + r.firewall + "\",\"safe_cycle\":\"" + r.days + "\",\"safe_encrypt\":\"" +
            r.encrypt + "\",\"safe_time\":\"" + r.time + "\",\"safe_compress\":\"1\",\"status\":\"" + r.status +
            "\",\"sn\":\"" + sn + "\"}";
  }
  return text;
}

// Stores the servers 101, 102 and 201 that the rows of demoRoomList name in nat_server_id. Room
// ids use some of the same numbers: room 102 and server 102 are separate records, even though that
// room happens to sit on that server.
void storeDemoServers(client::RoomStores& stores) {
  stores.storeServer({"101", "华东-上海 BGP", "10000-60000", "sh.kavrix.net", "50", "100", "sh1.kavrix.net", "1124",
                      "", "TCP,UDP,HTTP,HTTPS"});
  stores.storeServer({"102", "华南-广州 电信", "20000-50000", "gz.kavrix.net", "40", "100", "gz1.kavrix.net", "1124",
                      "", "TCP,UDP,HTTP,HTTPS"});
  stores.storeServer({"201", "多线聚合集群", "10000-50000", "", "50", "100", "sh1.kavrix.net", "1124", "101|102",
                      "TCP,UDP"});
}

/// A template picture as the cache holds it: a gradient with the template's initial.
void writeTemplatePicture(const std::filesystem::path& file, const QColor& from, const QColor& to,
                          const QString& mark) {
  QPixmap pm(580, 600);
  QPainter p(&pm);
  QLinearGradient g(0, 0, 580, 600);
  g.setColorAt(0, from);
  g.setColorAt(1, to);
  p.fillRect(pm.rect(), g);
  p.setPen(QColor(255, 255, 255, 200));
  QFont f = p.font();
  f.setPointSize(120);
  f.setBold(true);
  p.setFont(f);
  p.drawText(pm.rect(), Qt::AlignCenter, mark);
  // Painting has to be finished before the pixmap is saved, so the painter is closed here and not
  // left to the end of the function.
  p.end();
  std::filesystem::create_directories(file.parent_path());
  pm.save(QString::fromStdString(file.string()), "PNG");
}

}  // namespace

// Returns as soon as the first step is scheduled, so the application's event loop has to run for
// anything to happen. Most optional targets are tested while the list is being built: a pointer
// that is null at this moment leaves its block of steps out without reporting anything missing.
// The windows and cores in targets must outlive the walk.
void runScreenshots(const QString& dir, ScreenshotTargets targets) {
  QDir().mkpath(dir);
  auto w = std::make_shared<Walk>(Walk{dir, std::move(targets), {}, 0, {}});
  // The steps capture this plain pointer and not the shared one. They are stored inside the Walk,
  // so a shared pointer in them would make it own itself and it would never be freed.
  Walk* s = w.get();
  // Steps that capture m by reference bind to the window itself and not to this local name, so
  // they stay valid after the function returns.
  MainWindow& m = s->t.main;
  // Wraps an action without a result into a step that reports success, so it runs exactly once.
  auto add = [s](int delay, std::function<void()> f) {
    s->steps.push_back({delay, [f = std::move(f)] { return f(), true; }});
  };
  // The window is asked for when the step runs, not when the list is built. That is needed for the
  // message box, which does not exist until an earlier step has opened it. The delay comes before
  // the grab and gives the state set by the preceding step time to show.
  auto shot = [s, add](int delay, std::function<QWidget*()> window, QString name) {
    add(delay, [s, window = std::move(window), name = std::move(name)] { s->save(window(), name); });
  };
  auto mainShot = [shot, &m](int delay, QString name) { shot(delay, [&m] { return &m; }, std::move(name)); };

  // Logged out: the link is not started yet.
  mainShot(800, QStringLiteral("main-cover"));
  add(0, [s] {
    if (s->t.accountPages) s->t.accountPages(s->dir);
  });

  if (s->t.login) {
    // Indexed by the page code itself, so the codes from PageLogin to PageFaceCode must stay
    // within 0 to 6 and in this order. The settings, join and other main pages further down use an
    // array whose index is the code minus one.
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
      // The loop above ended on the face page, so the login page is brought back before the row is
      // shown. The choice text is a bracketed prefix followed by one JSON object per device, set
      // end to end.
      add(0, [s] {
        s->t.login->changeMode(client::PageLogin);
        s->t.loginFlow->view().update([](client::LoginView& v) {
          v.deviceRowShown = true;
          v.deviceChoiceText =
              R"([MAX=0]{"sn":"K7Q2M9X4","sn_name":"办公室电脑"}{"sn":"P3H8D1W6","sn_name":"家里的笔记本"})";
        });
      });
      shot(400, [s] { return s->t.login; }, QStringLiteral("login-device"));
      // The popup is opened through the chooser's own click, as a user would do it. If the click
      // opens nothing, the popup stays hidden and the next shot is reported as missing.
      add(0, [s] { s->t.login->deviceChooser()->click(); });
      shot(400, [s] { return s->t.popup; }, QStringLiteral("popup-device"));
      // Takes back what the steps above put into the login view, including the masked e-mail set
      // for the verify page, so the sample values do not show up in later login pictures.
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
  // The three notices use the same bar, so each one has to be grabbed before the next is posted.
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
  // The box is looked up again and not remembered from the shot, and the test covers one that has
  // gone in the meantime.
  add(0, [s] {
    if (QWidget* box = s->t.ui.currentBox()) box->close();
  });

  if (s->t.formModel) {
    add(300, [s] {
      s->t.formModel->open("", "主界面不透明度", "请输入不透明度（70 - 100）", "", 0, 0, "", false, "", false, "");
    });
    shot(400, [s] { return s->t.form; }, QStringLiteral("form-one"));
    // Both forms share one model and one window, so the first is closed before the second is
    // opened.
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
  // Polls up to 150 times at 200 ms, about 30 seconds, until the account is logged in and the
  // cover is gone. With no loggedIn function the condition cannot become true and the tries run
  // out.
  s->steps.push_back({200, [s, &m] { return s->t.loggedIn && s->t.loggedIn() && !m.coverShown(); }, 150});
  add(0, [s, &m] {
    // Asks again because the wait above ends the same way on success and on timeout. The cover is
    // not tested here: a client that is logged in but still covered after the wait goes on with
    // the walk.
    if (!(s->t.loggedIn && s->t.loggedIn())) {
      s->missing << QStringLiteral("登录后的页面（演示账号没有登录上）");
      // run adds one to next after this action, so the walk is then past the end of the list and
      // quits. The name just added to missing makes the exit code 1, even when the filter variable
      // is set.
      s->next = s->steps.size() - 1;  // straight to the last (empty) step
    }
  });
  // Page codes count from 1, hence the minus one below: code 1 takes "rooms" and gives main-rooms,
  // code 4 takes "settings".
  static const char* const pages[] = {"rooms", "join", "messages", "settings"};
  for (int code = MainWindow::MyRooms; code <= MainWindow::Settings; ++code) {
    add(code == MainWindow::MyRooms ? 1000 : 0, [s, &m, code] {
      // No monitor runs while the states are taken: one pass of each shows the account's own rooms
      // with their live state.
      if (code == MainWindow::MyRooms && s->t.rooms) {
        client::RoomsPage& rooms = s->t.rooms->page();
        rooms.dataPass();
        rooms.setHomePage(true);
        // The dataPass after this call is needed for the cards to pick up the state that
        // latencyPass has just found; the one before it brings in the rooms themselves.
        rooms.latencyPass();
        rooms.dataPass();
      }
      m.switchPage(code);
    });
    mainShot(400, QStringLiteral("main-") + QLatin1String(pages[code - 1]));
  }
  if (s->t.rooms && s->t.info) {
    // The first of the account's own rooms, as the service runs it, in the information window.
    add(0, [s, &m] {
      m.switchPage(MainWindow::MyRooms);
      // The first card may be an empty slot when the account has no rooms. Its shown flag is then
      // false and the window is not opened.
      const client::RoomCardView first = s->t.rooms->page().view().get().cards[0];
      if (first.shown) s->t.rooms->info().open(1, first.natId);
    });
    // Uses add with its own visibility test and not shot, because an account without rooms leaves
    // the window closed. With shot that would count as a missing picture and fail the run.
    add(400, [s] {
      if (s->t.info->isVisible()) s->save(s->t.info, QStringLiteral("room-info-live"));
    });
    add(0, [s] { s->t.rooms->info().hide(); });
  }
  if (s->t.personal && s->t.personalCentre && s->t.rooms) {
    // The account centre as the demo account's own profile and devices fill it.
    auto rect = [&m] {
      const QPoint c = m.visibleCorner();
      return client::ScreenRect{c.x(), c.y(), MainWindow::kWidth, MainWindow::kHeight};
    };
    add(0, [s, rect] { s->t.personalCentre->openPanel(client::PersonalPage::Profile, rect()); });
    // The profile and the device list come from the service, so these shots wait 800 and 1200 ms
    // for the replies, longer than the 400 ms that the plan page gets.
    shot(800, [s] { return s->t.personal; }, QStringLiteral("personal-profile"));
    add(0, [s, rect] { s->t.personalCentre->press(client::PersonalButton::Plan, rect()); });
    shot(400, [s] { return s->t.personal; }, QStringLiteral("personal-plan"));
    add(0, [s, rect] { s->t.personalCentre->press(client::PersonalButton::Devices, rect()); });
    shot(1200, [s] { return s->t.personal; }, QStringLiteral("personal-devices"));
    // This step is the reason the block also asks for t.rooms: the device list belongs to the
    // hosted rooms, not to the account centre.
    add(0, [s] { s->t.rooms->devices().select(0); });
    shot(300, [s] { return s->t.personal; }, QStringLiteral("personal-devices-selected"));
    add(0, [s] { s->t.personalCentre->close(); });
  }
  if (s->t.messages) {
    // A mailbox of eleven notices, two of them read; the list the service sent for the demo
    // account has arrived by the time it is replaced.
    add(0, [&m] { m.switchPage(MainWindow::Messages); });
    add(800, [s] {
      static const char* const titles[] = {
          "系统维护通知：12 月 20 日凌晨 2:00 - 4:00", "新功能上线：房间高级控制台支持连接日志导出",
          "您的套餐将于 7 天后到期",                  "关于调整华南节点带宽的说明",
          "安全提醒：请勿向他人透露账号密码",          "双十二活动：专业版套餐八折",
          "P2P 穿透成功率优化",                        "客户端 1.0.7 版本更新说明",
          "实名认证功能开放",                          "流量包使用规则调整",
          "欢迎使用 Kavrix 端口映射"};
      std::string text;
      // Ids and days count down together: i = 0 gives id 20 on day 14, i = 10 gives id 10 on day
      // 4. The entries marked read are i = 3 and i = 8, which are ids 17 and 12, the same two that
      // are passed to listReceived below. Change one and the other has to follow.
      for (int i = 0; i < 11; ++i) {
        const std::string id = std::to_string(20 - i);
        text += json::write(json::Json{{"message_id", id},
                                       {"title", titles[i]},
                                       {"publish_time", "2026-12-" + std::to_string(14 - i) + " 10:30:00"},
                                       {"is_red", i == 0 || i == 2 || i == 8 ? "true" : "false"},
                                       {"is_read", i == 3 || i == 8 ? "1" : "0"}});
      }
      s->t.messages->listReceived(true, text, "17,12");
    });
    mainShot(300, QStringLiteral("main-messages-list"));
    add(0, [s] { s->t.messages->next(); });
    mainShot(300, QStringLiteral("main-messages-page2"));
    if (s->t.moreInfo) {
      add(0, [s] {
        // The shot before this left the second page open, so the list goes back one page to make
        // cards[0] the first notice again.
        s->t.messages->previous();
        const client::MessageCard card = s->t.messages->view().get().cards[0];
        // Stands in for opening the message by hand: the view gets the id, title and time of the
        // card with the loading text as its status, and contentReceived then delivers the body and
        // the read count as a reply would. The card was copied out beforehand because the update
        // changes the view it came from.
        s->t.messages->view().update([&](client::SiteMessagesView& v) {
          v.viewId = card.id;
          v.viewTitle = card.title;
          v.viewTime = "发布时间：" + card.time;
          v.viewStatus = std::string(client::kMessagesLoading);
          v.viewStatusShown = true;
          ++v.viewOpenings;
        });
        s->t.messages->contentReceived(
            true, json::write(json::Json{{"content",
                                          "尊敬的用户：\n\n为提升服务质量，我们将于 12 月 20 日凌晨 2:00 至 4:00 对全部节点进行维护升级。"
                                          "维护期间房间可能短暂中断，P2P 连接不受影响。\n\n给您带来的不便，敬请谅解。\n\nKavrix 团队"},
                                         {"read_count", "1286"}}));
      });
      shot(500, [s] { return s->t.moreInfo; }, QStringLiteral("more-message"));
      // No delay is needed, since this is the state of the shot before it, seen from the main
      // window.
      mainShot(0, QStringLiteral("main-messages-opened"));
      add(0, [s] { s->t.moreInfo->hide(); });
    }
  }
  if (s->t.identity && s->t.login && s->t.loginFlow) {
    // The view is filled before the page is switched, so the identity page comes up with the
    // values in place. The last step of this block puts an empty view back, so none of the sample
    // identity stays behind.
    add(0, [s] {
      s->t.identity->view().update([](client::IdentityView& v) {
        v.name = "张三";
        v.number = "11010519491231002X";
        v.attemptsLine = "剩余 3 次机会";
      });
      s->t.login->changeMode(client::PageIdentity);
    });
    shot(400, [s] { return s->t.login; }, QStringLiteral("login-identity-filled"));
    add(0, [s] { s->t.login->identityForm()->typeField()->click(); });
    shot(400, [s] { return s->t.popup; }, QStringLiteral("popup-id-type"));
    add(0, [s] {
      if (s->t.popupModel) s->t.popupModel->hide();
      s->t.identity->view().update([](client::IdentityView& v) {
        v.authId = "FA2026483920175";
        v.qrcode = v.qrShown = "http://127.0.0.1:2334/face/3f9a1c0e7b2d4a6f8e5c1b3d7a9f2e4c";
        // Built from authId, which therefore has to be set first.
        v.numberLine = "编号：" + v.authId;
        v.nameLine = "真实姓名：张三";
        v.idcardLine = "身份证号：1101**********002X";
        v.expiryLine = "过期时间：2026-12-14 11:10:00";
      });
      s->t.login->changeMode(client::PageFaceCode);
    });
    shot(400, [s] { return s->t.login; }, QStringLiteral("login-face-code"));
    add(0, [s] {
      s->t.identity->view().update([](client::IdentityView& v) { v = client::IdentityView{}; });
      s->t.loginFlow->showWindow(false, client::PageLogin);
    });
  }
  add(0, [&m] { m.selectSettingsPage(1); });
  mainShot(300, QStringLiteral("main-settings-local"));
  add(0, [&m] { m.selectSettingsPage(2); });
  mainShot(300, QStringLiteral("main-settings-appearance"));
  add(0, [&m] {
    // The button is found by its object name. If that name changes in the settings page, nothing
    // is clicked and popup-opacity is reported as missing.
    if (auto* b = m.settingsPage()->findChild<FlatButton*>(QStringLiteral("mainOpacity"))) b->click();
  });
  shot(400, [s] { return s->t.popup; }, QStringLiteral("popup-opacity"));
  add(0, [s, &m] {
    if (s->t.popupModel) s->t.popupModel->hide();
    m.selectSettingsPage(1);
    m.switchPage(MainWindow::MyRooms);
  });

  if (s->t.rooms) {
    // Seven rooms of this device on two pages, with the statuses the latency monitor writes.
    add(300, [&rooms = *s->t.rooms] {
      // The sample rooms carry the serial of the selected device, so that they belong to the
      // device the page is showing. A made-up serial with its labels is used when no device is
      // selected.
      std::string sn = rooms.page().view().get().selectedDevice;
      if (sn.empty()) {
        sn = "K7Q2M9X4P3H8D1W6";
        rooms.page().setDeviceLabels(sn, "办公室电脑", "办公室电脑，K7Q2M9X4****************P3H8D1W6");
      }
      storeDemoServers(rooms.stores());
      rooms.stores().setRoomListText(demoRoomList(sn));
      rooms.page().dataPass();
      // Keyed by the nat_id values of demoRoomList. The statuses go into the stores after the
      // first dataPass, and the second one carries them to the cards.
      const std::pair<const char*, const char*> statuses[] = {{"101", "在线，延迟 23 ms"},
                                                              {"102", "在线，延迟 41 ms"},
                                                              {"103", "在线 1 / 2 台，异常 1 台"},
                                                              {"104", "待启动"},
                                                              {"105", "启动中"},
                                                              {"106", "离线"},
                                                              {"107", "连接地址异常，无法监控"}};
      for (const auto& [id, status] : statuses) rooms.stores().setLocalStatus(id, status);
      rooms.page().dataPass();
    });
    mainShot(400, QStringLiteral("main-rooms-cards"));
    add(0, [&rooms = *s->t.rooms] {
      rooms.page().nextPage();
      rooms.page().dataPass();
    });
    mainShot(400, QStringLiteral("main-rooms-page2"));
    // Back to the first page, because the information window opened next is for room 102, the
    // second room of the list.
    add(0, [&rooms = *s->t.rooms] {
      rooms.page().prevPage();
      rooms.page().dataPass();
    });

    if (s->t.info) {
      add(300, [&rooms = *s->t.rooms] { rooms.info().open(2, "102"); });
      shot(400, [s] { return s->t.info; }, QStringLiteral("room-info"));
      mainShot(0, QStringLiteral("main-rooms-selected"));
      add(0, [&rooms = *s->t.rooms] {
        rooms.info().togglePin();
        rooms.info().togglePin();
        rooms.info().hide();
      });
    }

    if (s->t.editor) {
      add(300, [s, &rooms = *s->t.rooms] {
        // The pictures are in the cache before the editor opens and the template reply arrives.
        // Each file is named after its template, so the names here must equal template_name in the
        // reply below. Three are written for four templates; the last one has none.
        const std::filesystem::path cache = s->t.runDir / "kavrix" / "template";
        const struct {
          const char* name;
          QColor from, to;
          const char* mark;
        } pictures[] = {{"我的世界", QColor(74, 140, 82), QColor(36, 64, 44), "MC"},
                        {"远程桌面", QColor(52, 102, 168), QColor(28, 44, 82), "RDP"},
                        {"网站服务", QColor(168, 110, 52), QColor(82, 48, 28), "WEB"}};
        for (const auto& pic : pictures)
          writeTemplatePicture(cache / (std::string(pic.name) + ".png"), pic.from, pic.to, QLatin1String(pic.mark));
        rooms.editor().open("0");
        // The text field is itself a string of JSON objects set end to end, so their quotes are
        // escaped. In a raw literal the backslash stays in the text, and the parser turns
        // {\"template_id\":10001 into {"template_id":10001. The adjacent literals join into one
        // string. If parsing fails, no templates are handed to the editor.
        const auto message = json::parse(
            R"({"type":"get_template_info","result":"yes","text":")"
            R"({\"template_id\":10001,\"template_name\":\"我的世界\",\"template_img_url\":\"http://127.0.0.1:9/\",\"template_protocol\":\"TCP\",\"template_n_ip\":\"127.0.0.1\",\"template_n_port\":\"25565\",\"template_nat_port\":\"0\"})"
            R"({\"template_id\":10002,\"template_name\":\"远程桌面\",\"template_img_url\":\"http://127.0.0.1:9/\",\"template_protocol\":\"TCP\",\"template_n_ip\":\"127.0.0.1\",\"template_n_port\":\"3389\",\"template_nat_port\":\"0\"})"
            R"({\"template_id\":10003,\"template_name\":\"网站服务\",\"template_img_url\":\"http://127.0.0.1:9/\",\"template_protocol\":\"HTTP\",\"template_n_ip\":\"127.0.0.1\",\"template_n_port\":\"80\",\"template_nat_port\":\"\"})"
            R"({\"template_id\":10004,\"template_name\":\"幻兽帕鲁\",\"template_img_url\":\"http://127.0.0.1:9/\",\"template_protocol\":\"UDP\",\"template_n_ip\":\"127.0.0.1\",\"template_n_port\":\"8211\",\"template_nat_port\":\"0\"})"
            R"("})");
        if (message) rooms.editor().onTemplates(client::Reply{*message, "get_template_info"});
      });
      add(600, [&rooms = *s->t.rooms] { rooms.editor().selectTemplate(2); });
      shot(300, [s] { return s->t.editor; }, QStringLiteral("editor-templates"));
      add(0, [&rooms = *s->t.rooms] {
        storeDemoServers(rooms.stores());
        rooms.editor().open("102");
      });
      static const char* const sections[] = {"basic", "public", "bandwidth", "room", "advanced", "device"};
      // Sections count from 1, so section 1 takes "basic" and section 6 "device". The first one
      // waits 400 ms longer because the editor has only just been opened for room 102.
      for (int section = 1; section <= 6; ++section) {
        add(section == 1 ? 400 : 0, [&rooms = *s->t.rooms, section] { rooms.editor().selectSection(section); });
        shot(300, [s] { return s->t.editor; }, QStringLiteral("editor-") + QLatin1String(sections[section - 1]));
      }
      // The loop ended on section 6; section 2, "public", is brought back before the server field
      // is clicked.
      add(0, [&rooms = *s->t.rooms] { rooms.editor().selectSection(2); });
      add(0, [s] {
        // Found by object name as well: a renamed field means no click and a missing popup-server.
        if (auto* f = s->t.editor->findChild<FlatButton*>(QStringLiteral("serverField"))) f->click();
      });
      shot(800, [s] { return s->t.popup; }, QStringLiteral("popup-server"));
      add(0, [s] {
        if (s->t.popupModel) s->t.popupModel->hide();
      });
    }

    if (s->t.picker && s->t.moreInfo) {
      add(300, [s] { s->t.picker->open("TCP"); });
      // Waits until the picker has finished filling, up to 50 tries at 200 ms or about 10 seconds.
      // If it is still filling then, the shot is taken of what is there.
      s->steps.push_back({200, [s] { return !s->t.picker->filling(); }, 50});
      shot(300, [s] { return s->t.moreInfo; }, QStringLiteral("more-process-picker"));
      add(0, [s] { s->t.picker->close(); });
    }
    // The editor stays open behind the process picker and is closed after it. This step stands
    // outside both blocks, so it runs whichever of them was built.
    add(0, [&rooms = *s->t.rooms] { rooms.editor().cancel(); });

    // The cast gives null for a missing window as well as for one of another type. In both cases
    // the list and console steps are left out and nothing is reported missing.
    if (auto* more = qobject_cast<MoreInfoWindow*>(s->t.moreInfo)) {
      // The list page of a room, filled as a get_fire_list reply leaves it, one row selected.
      add(300, [more, &rooms = *s->t.rooms] {
        rooms.lists().view().update([](client::AccessListView& v) {
          v.natId = "102";
          v.kind = "黑名单";
          // The count in the heading is typed by hand and has to match the number of entries
          // below.
          v.heading = "编辑黑名单（3 条）";
          v.statusShown = false;
          v.entries = {{"1", "扫描器", "45.14.*.*", "2026-12-01 09:12:44"},
                       {"2", "海外访问", "海外", "2026-12-03 21:40:05"},
                       {"3", "异常连接", "103.77.12.9", "2026-12-12 08:03:51"}};
          v.selected = 1;
        });
        more->openAccessLists();
      });
      shot(500, [s] { return s->t.moreInfo; }, QStringLiteral("more-access-list"));

      // The console's three pages as the polling thread fills them (no thread runs here).
      add(0, [more, &rooms = *s->t.rooms] {
        rooms.console().view().update([](client::ConsoleView& v) {
          // Starts from an empty view so that nothing is left over from earlier use. The two
          // console steps after this change the page and its rows and keep the title, address and
          // figures set here.
          v = client::ConsoleView{};
          v.visible = true;
          v.title = "高级控制台，远程桌面";
          v.address = "edge-sh1.kavrix.example，在线";
          // The list repeats the current address as its first entry, so address must be set before
          // it.
          v.addresses = {v.address, "edge-sh2.kavrix.example，离线"};
          v.logPeriods = {"5", "30", "60"};
          v.connections = "3";
          v.upSpeed = "36 KB/s";
          v.downSpeed = "2 MB/s";
          v.flow = "846 MB";
          v.runTime = "02:07:41:09";
          v.startTime = "2026-12-12 01:18:27";
          // The lines as the edge writes them.
          v.log = "2026-12-14 09:58:02 连接 7 加入：203.0.113.24:51432（中国 浙江 杭州）\r\n"
                  "2026-12-14 09:58:40 连接 8 加入：198.51.100.7:40112（美国）\r\n"
                  "2026-12-14 10:01:13 连接 7 离开：203.0.113.24:51432，上传 12582912 字节，下载 1073741824 字节\r\n";
          v.cost = "获取云端日志，本次预估扣除流量 0 KB";
        });
        more->openConsole();
      });
      shot(500, [s] { return s->t.moreInfo; }, QStringLiteral("more-console-health"));
      add(0, [&rooms = *s->t.rooms] {
        rooms.console().view().update([](client::ConsoleView& v) {
          v.page = 2;
          v.pageIndicator = "1 / 2";
          v.connStatusShown = false;
          const char* const regions[] = {"浙江", "国外", "广东"};
          const char* const cids[] = {"7", "8", "12"};
          for (int i = 0; i < 3; ++i) {
            client::ConsoleConnection c;
            c.cid = cids[i];
            c.id = i < 2 ? std::string("0") + cids[i] : cids[i];
            c.region = regions[i];
            c.ip = "203.0.113." + std::to_string(24 + i);
            c.suspicious = c.region == "国外";
            v.rows.push_back(c);
          }
        });
      });
      shot(400, [s] { return s->t.moreInfo; }, QStringLiteral("more-console-connections"));
      add(0, [&rooms = *s->t.rooms] {
        rooms.console().view().update([](client::ConsoleView& v) {
          v.page = 3;
          v.connStatusShown = false;
          v.p2p = {{"T1", "bob", "203.0.113.24 浙江", "TCP", "12 MB", "18", "", "00:00:41:07"},
                   {"T2", "carol", "198.51.100.7 美国", "UDP", "1 GB", "164", "", "00:03:02:55"}};
          v.p2pSelected = 0;
        });
      });
      shot(400, [s] { return s->t.moreInfo; }, QStringLiteral("more-console-p2p"));
      add(0, [&rooms = *s->t.rooms] { rooms.console().close(); });
    }
  }

  if (s->t.join) {
    // A visit by mode one, a few minutes in, as the supervisor and the endpoints write it.
    add(300, [s, &m] {
      m.switchPage(MainWindow::JoinRoom);
      s->t.join->view().update([](client::JoinView& v) {
        v.mode = 1;
        v.page = client::JoinView::Page::Room;
        v.roomNumber = "52013";
        v.hostLocation = "广东省广州市 电信";
        v.edgeLine = "#101，华东-上海 BGP";
        v.signalStatus = "成功";
        v.transferStatus = "TCP";
        v.localAddress = "127.0.0.1:31547";
        v.localConnections = "3 个";
        v.onlineTime = "01h 17min";
        v.latency = "18 ms";
        v.upSpeed = "↑ 36 KB/s";
        v.downSpeed = "↓ 2 MB/s";
        v.traffic = "846 MB";
      });
    });
    mainShot(400, QStringLiteral("main-join-room"));
    add(0, [s] {
      client::RoomLog& log = s->t.join->log();
      log.add(0, "TCP：信号通道连接成功");
      log.add(0, "TCP：传输通道连接成功");
      log.add(7, "TCP：内网服务器连接成功");
      log.add(8, "TCP：内网服务器连接成功");
      log.add(7, "TCP：内网服务器断开连接");
      log.add(9, "TCP：内网服务器连接成功");
      log.add(8, "TCP：对方服务器强制踢出");
      // Comes after the last add and before the window opens, so that the log is shown with all
      // seven lines.
      log.flush();
      if (auto* more = qobject_cast<MoreInfoWindow*>(s->t.moreInfo)) more->openRoomLog();
    });
    shot(500, [s] { return s->t.moreInfo; }, QStringLiteral("more-room-log"));
    if (s->t.formModel) {
      // The prompt a reply with "password" "1" opens, centred on the main window.
      add(0, [s, &m] {
        s->t.moreInfo->hide();
        const QPoint c = m.visibleCorner();
        // Half the difference in size is added to the corner: with a main window 1000 wide and a
        // form 400 wide, the form would start 300 to the right of it.
        s->t.formModel->open("", std::string(client::kRoomPasswordTitle), "房间号：52013", "",
                             c.x() + (MainWindow::kWidth - client::kFormWidth) / 2,
                             c.y() + (MainWindow::kHeight - client::kFormHeightOneField) / 2, "", false, "", false, "");
      });
      shot(400, [s] { return s->t.form; }, QStringLiteral("form-room-password"));
      add(0, [s] { s->t.formModel->close(); });
    }
    add(0, [s, &m] {
      s->t.moreInfo->hide();
      // An empty view takes the sample visit away again before the walk returns to the rooms page.
      s->t.join->view().update([](client::JoinView& v) { v = client::JoinView{}; });
      m.switchPage(MainWindow::MyRooms);
    });
  }
  // The jump after a failed login is aimed at the last index of the list and counts on nothing of
  // use being there. New steps belong above this one.
  add(0, [] {});
  w->run(w);
}

// Checks every 200 ms with no time limit, so a client that does not log in just keeps running
// without a picture. loggedIn is called without a test and must not be empty; main has to outlive
// the timers.
void runLoginShot(const QString& file, MainWindow& main, std::function<bool()> loggedIn) {
  auto* poll = new QTimer(qApp);
  QObject::connect(poll, &QTimer::timeout, qApp, [poll, file, &main, loggedIn = std::move(loggedIn)] {
    if (!loggedIn() || main.coverShown()) return;
    // Stopping the timer keeps a second timeout from taking another picture. deleteLater puts the
    // deletion off until control is back in the event loop, so the captured file name is still
    // there for the line that schedules the shot.
    poll->stop();
    poll->deleteLater();
    // The account and plan captions arrive just after the login; let them show.
    QTimer::singleShot(1000, qApp, [file, &main] {
      // A failed write is reported on stderr and nothing more; the client carries on.
      if (!savePng(&main, file)) std::fprintf(stderr, "主界面截图没有写成：%s\n", qPrintable(file));
    });
  });
  poll->start(200);
}

}  // namespace kx::ui
