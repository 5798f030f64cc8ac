#pragma once
/// 窗口程序集_启动窗口: the main window "Kavrix 端口映射" (1215 × 750, borderless): account, plan
/// and link status at the top, the sidebar with its four pages, the version button, and the
/// cover picture that hides the pages until login.
#include "ui/common/frameless_window.h"

#include <QPointer>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

class QLabel;
class QStackedWidget;

namespace kx::client {
class SiteMessages;
}

namespace kx::ui {

class EditBox;
class FlatButton;
class JoinPage;
class MessagesPage;
class RoomsPage;
class SettingsPage;

class MainWindow : public FramelessWindow {
  Q_OBJECT
public:
  static constexpr int kWidth = 1215, kHeight = 750;
  /// Page codes of 其他程序集.首页切换模块.
  enum Page { MyRooms = 1, JoinRoom = 2, Messages = 3, Settings = 4 };

  /// Runs the network diagnosis on a worker thread for the status caption shown at the click;
  /// returns the report text.
  using Diagnosis = std::function<std::string(const std::string& statusText)>;

  explicit MainWindow(SettingsPage* settings = nullptr, QWidget* parent = nullptr);

  /// 其他程序集.首页切换模块 (code 1-4; anything else is ignored).
  void switchPage(int code);
  int page() const { return page_; }
  /// 选择设置模块: 1 local settings, 2 appearance.
  void selectSettingsPage(int sub);
  /// 1 while the my-rooms page shows (read by the room latency monitor).
  bool onHomePage() const { return homePage_.load(); }

  // What the logic shows.
  void setAccountCaption(const QString& caption);
  /// 合理调整账号标签宽带和左边: caption, left and width as fitted (the name right-aligned).
  void setAccountButton(const QString& caption, int left, int width);
  void setPlanCaption(const QString& caption);
  void setLinkStatus(const QString& statusText, bool connected);
  void setCoverShown(bool shown);
  bool coverShown() const;
  void setVersionCaption(const QString& caption);
  /// 其他程序集.断网恢复所有按钮状态, the main window's part.
  void restoreBusyButtons();

  void setDiagnosis(Diagnosis d) { diagnosis_ = std::move(d); }
  /// The diagnosis text: empty, "诊断中" or the finished report.
  std::string diagnosisText() const;

  /// Windows that follow the main window when it moves (login: right edges aligned).
  void dockRightAligned(QWidget* w);
  void dockTopLeft(QWidget* w);
  /// The room information window: at the main window's top edge, inside its right edge while
  /// inside() holds ("详细信息窗口内置"), else 10 px right of it.
  void dockDetail(QWidget* w, std::function<bool()> inside);
  /// Where dockDetail puts a window of this width (visible corner, shadow excluded).
  QPoint detailPosition(int width, bool inside) const;

  /// The visible window's top-left corner on screen (the shadow lies outside it).
  QPoint visibleCorner() const;

  /// 显示主界面: visible and not minimised.
  void showMainInterface();

  // Controls, for wiring and for tests.
  FlatButton* accountButton() const { return account_; }
  FlatButton* planButton() const { return plan_; }
  FlatButton* statusButton() const { return status_; }
  FlatButton* sidebarButton(int code) const;
  FlatButton* versionButton() const { return version_; }
  FlatButton* joinButton() const;
  EditBox* roomNumberBox() const;
  /// The join page with its input page and room page.
  JoinPage* joinPage() const { return join_; }
  SettingsPage* settingsPage() const { return settings_; }
  RoomsPage* roomsPage() const { return rooms_; }
  QStackedWidget* pages() const { return pages_; }
  /// Puts the site message list on the message page.
  void bindMessages(client::SiteMessages& messages);
  MessagesPage* messagesPage() const { return messages_; }

signals:
  void accountClicked();
  void planClicked();
  void versionClicked();
  void closeClicked();
  /// A close request from the system (Alt+F4): always ends the client.
  void systemCloseRequested();
  void quickCreateClicked();
  /// The home-page flag changed (the room latency monitor works only while it is 1).
  void homePageChanged(bool on);
  void messagesPageOpened();
  /// The window moved or was shown; the visible corner.
  void moved(QPoint visibleCorner);
  /// A message box request: text and title (the diagnosis report, "正在诊断中，请等待弹窗").
  void messageRequested(const QString& text, const QString& title);

protected:
  void moveEvent(QMoveEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

private:
  void onStatusClicked();
  void dock();
  QWidget* buildTopBar();
  QWidget* buildRoomsPage();
  QWidget* buildJoinPage();
  QWidget* buildMessagesPage();

  FlatButton* account_ = nullptr;
  FlatButton* plan_ = nullptr;
  FlatButton* status_ = nullptr;
  FlatButton* version_ = nullptr;
  JoinPage* join_ = nullptr;
  FlatButton* nav_[4] = {};
  QWidget* navMarker_ = nullptr;
  RoomsPage* rooms_ = nullptr;
  QLabel* messagesState_ = nullptr;
  MessagesPage* messages_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QWidget* cover_ = nullptr;
  SettingsPage* settings_ = nullptr;
  int page_ = MyRooms;
  std::atomic<bool> homePage_{true};
  Diagnosis diagnosis_;
  mutable std::mutex diagMtx_;
  std::string diagnosisText_;
  QPointer<QWidget> dockRight_, dockTopLeft_, dockDetail_;
  std::function<bool()> detailInside_;
};

}  // namespace kx::ui
