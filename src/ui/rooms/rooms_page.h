#pragma once
/// The main window's "我的房间" page: the quick-create tile and room cards 1-5 in a grid of two
/// columns and three rows, the page buttons and label, the loading label and the device
/// selector. It only shows what it is given and forwards clicks.
#include <QColor>
#include <QWidget>

#include <array>

class QLabel;

namespace kx::ui {

class ElidedLabel;
class FlatButton;

/// One room card (超级按钮31-35): protocol tag, name, address line, live status, room id, the
/// details button and "高级控制台".
class RoomCard : public QWidget {
  Q_OBJECT
public:
  static constexpr int kWidth = 459, kHeight = 172;

  explicit RoomCard(QWidget* parent = nullptr);

  /// The tag text; the name box starts nameLeft px from the card's left edge (83 for "HTTPS",
  /// 75 for "HTTP", 67 otherwise, which a negative nameLeft picks) so that the tag fits.
  void setProtocol(const QString& protocol, int nameLeft = -1);
  void setName(const QString& name);
  void setAddress(const QString& address);
  void setStatus(const QString& status);
  void setRoomId(const QString& id);
  /// RGB(58, 60, 66) at rest, amber while its room information is open.
  void setFrameColour(const QColor& c);
  QColor frameColour() const { return frame_; }

  QLabel* protocolTag() const { return tag_; }
  ElidedLabel* nameBox() const { return name_; }
  ElidedLabel* addressLine() const { return address_; }
  ElidedLabel* statusLine() const { return status_; }
  QLabel* roomIdLabel() const { return id_; }
  FlatButton* detailsButton() const { return details_; }
  FlatButton* consoleButton() const { return console_; }

signals:
  void detailsClicked();
  void consoleClicked();

protected:
  void paintEvent(QPaintEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

private:
  QLabel* tag_;
  ElidedLabel *name_, *address_, *status_;
  QLabel* id_;
  FlatButton *details_, *console_;
  QColor frame_;
};

class RoomsPage : public QWidget {
  Q_OBJECT
public:
  static constexpr int kCards = 5;

  explicit RoomsPage(QWidget* parent = nullptr);

  FlatButton* quickCreateButton() const { return quickCreate_; }
  /// Card k, 1 to 5.
  RoomCard* card(int k) const { return k >= 1 && k <= kCards ? cards_[k - 1] : nullptr; }
  FlatButton* previousButton() const { return previous_; }
  FlatButton* nextButton() const { return next_; }
  FlatButton* pageLabel() const { return page_; }
  QLabel* loadingLabel() const { return loading_; }
  QLabel* emptyLabel() const { return empty_; }
  FlatButton* deviceSelector() const { return device_; }
  QLabel* deviceArrow() const { return deviceArrow_; }
  /// The home page's version button (超级按钮19), the twin of the sidebar's.
  FlatButton* versionButton() const { return version_; }

  void setQuickCreateCaption(const QString& caption);
  void setPageLabel(const QString& label);
  void setLoadingShown(bool shown);
  void setDeviceName(const QString& name);
  /// The list is empty: every card hidden and a line that says so (not while loading).
  void refreshEmptyLine();

signals:
  void quickCreateClicked();
  void cardClicked(int k);
  void consoleClicked(int k);
  void previousClicked();
  void nextClicked();
  void pageLabelClicked();
  void deviceSelectorClicked();
  void versionClicked();

private:
  FlatButton* quickCreate_;
  std::array<RoomCard*, kCards> cards_{};
  FlatButton *previous_, *next_, *page_, *device_, *version_;
  QLabel *loading_, *empty_, *deviceArrow_;
};

}  // namespace kx::ui
