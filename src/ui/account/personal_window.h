#pragma once
/// 个人信息窗口: the account centre (1000 × 650, or the 450 × 650 drop-down panel on the profile
/// and plan pages). One page slot per tab of the client's PersonalPage; the profile, plan and
/// devices pages are built here, the others are plugged in with setPage().
#include "client/account/personal_centre.h"
#include "client/rooms/devices.h"
#include "ui/common/frameless_window.h"

#include <QMap>

#include <array>
#include <functional>
#include <string>

class QLabel;
class QStackedWidget;
class QTreeWidget;

namespace kx::ui {

class PersonalWindow : public FramelessWindow {
  Q_OBJECT
public:
  /// os: the system version text shown on the profile page.
  PersonalWindow(client::PersonalCentre& centre, client::StateCell<client::AccountView>& account,
                 client::DeviceList& devices, std::string os, QWidget* parent = nullptr);

  /// The seam for the pages other features build (shop, card pack, payment, consumption): the
  /// widget takes the tab's slot (the window owns it from then on; a placeholder goes away).
  void setPage(client::PersonalPage id, QWidget* page);
  QWidget* page(client::PersonalPage id) const;
  /// Where the main window's visible rectangle is (the panel and the full window place by it).
  void setMainRect(std::function<client::ScreenRect()> mainRect) { mainRect_ = std::move(mainRect); }

  void render();

  // What tests click and read.
  /// A value line by its caption ("专属 UID", "绑定邮箱", "实名认证", "操作系统", "注册地址",
  /// "注册地区", "注册时间", "创建房间", "房间人数 / 设备上限", "峰值带宽", "每日流量",
  /// "P2P 穿透", "聚合链路 / 高级控制台"), or "greeting", "dayFlowHeading", "dayFlowCard",
  /// "forever", "planLine", "expiryLine".
  QLabel* line(const QString& key) const { return lines_.value(key); }
  /// A button by its caption.
  FlatButton* button(const QString& caption) const { return buttons_.value(caption); }
  QWidget* dayFlowFill() const { return barFill_; }
  QTreeWidget* deviceList() const { return deviceList_; }
  QLabel* devicesHeading() const { return devicesHeading_; }
  QLabel* devicesStatus() const { return devicesStatus_; }
  int currentPage() const;

protected:
  void changeEvent(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

private:
  QWidget* buildProfilePage();
  QWidget* buildPlanPage();
  QWidget* buildDevicesPage();
  QWidget* placeholder(const QString& title);
  FlatButton* navButton(QWidget* parent, const QString& caption, client::PersonalButton b, QRect r);
  FlatButton* addButton(QWidget* parent, const QString& caption, QRect r);
  QLabel* addLine(QWidget* parent, const QString& caption, int y, int valueWidth = 250);
  client::ScreenRect mainRect() const;
  QPoint formCorner() const;
  void renderProfile();
  void renderDevices();

  client::PersonalCentre& centre_;
  client::StateCell<client::AccountView>& account_;
  client::DeviceList& devices_;
  std::string os_;
  std::function<client::ScreenRect()> mainRect_;
  QStackedWidget* stack_ = nullptr;
  std::array<QWidget*, client::kPersonalPageCount> pages_{};
  QMap<QString, QLabel*> lines_;
  QMap<QString, FlatButton*> buttons_;
  QWidget* barFill_ = nullptr;
  QTreeWidget* deviceList_ = nullptr;
  QLabel *devicesHeading_ = nullptr, *devicesStatus_ = nullptr;
  std::string email_;
  std::uint64_t openings_ = 0;
};

}  // namespace kx::ui
