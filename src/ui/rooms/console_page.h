#pragma once
/// The console page of the more-information window (高级控制台) with its three pages: health
/// (figures, period chooser, log), connections (ten rows, paging, disconnect and "拉黑") and
/// P2P management. It draws Console's view and forwards clicks to it.
#include "ui/rooms/room_widgets.h"

#include <QWidget>

#include <array>

class QLabel;
class QPlainTextEdit;
class QStackedWidget;
class QTreeWidget;

namespace kx::client {
class Console;
}

namespace kx::ui {

class FlatButton;

class ConsolePage : public QWidget {
  Q_OBJECT
public:
  static constexpr int kRows = 10;

  ConsolePage(client::Console& console, QWidget* parent = nullptr);
  void render();

  struct Row {
    QWidget* box = nullptr;
    QLabel *id = nullptr, *region = nullptr, *tag = nullptr;
    FlatButton *ip = nullptr, *disconnect = nullptr, *blacklist = nullptr;
  };

  ElidedLabel* title() const { return title_; }
  QLabel* status() const { return status_; }
  FlatButton* tab(int page) const { return tabs_[static_cast<std::size_t>(page - 1)]; }
  FlatButton* addressChooser() const { return address_; }
  FlatButton* periodChooser() const { return period_; }
  QLabel* figure(int i) const { return figures_[static_cast<std::size_t>(i)]; }
  QLabel* startTime() const { return start_; }
  QLabel* cost() const { return cost_; }
  QPlainTextEdit* logBox() const { return log_; }
  const Row& row(int i) const { return rows_[static_cast<std::size_t>(i)]; }
  QLabel* pageIndicator() const { return pageLabel_; }
  FlatButton* previousButton() const { return prev_; }
  FlatButton* nextButton() const { return next_; }
  QLabel* connectionsStatus() const { return connStatus_; }
  QTreeWidget* p2pList() const { return p2p_; }
  FlatButton* closeP2pButton() const { return closeP2p_; }
  int shownPage() const;

private:
  QWidget* makeHealthPage();
  QWidget* makeConnectionsPage();
  QWidget* makeP2pPage();

  client::Console& console_;
  ElidedLabel* title_;
  QLabel* status_;
  std::array<FlatButton*, 3> tabs_{};
  FlatButton* address_;
  QStackedWidget* pages_;
  std::array<QLabel*, 5> figures_{};
  QLabel *start_ = nullptr, *cost_ = nullptr;
  FlatButton* period_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  std::array<Row, kRows> rows_{};
  QLabel* pageLabel_ = nullptr;
  FlatButton *prev_ = nullptr, *next_ = nullptr;
  QLabel* connStatus_;
  QTreeWidget* p2p_ = nullptr;
  FlatButton* closeP2p_ = nullptr;
};

}  // namespace kx::ui
