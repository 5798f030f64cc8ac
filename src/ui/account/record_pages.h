#pragma once
/// The records pages: consumption records (page 6 of the personal-information window) and the
/// traffic log (the more-information window's traffic-log page). They draw AccountRecords' view
/// and forward clicks; the form windows they open sit centred on the window that hosts them.
#include "ui/rooms/room_widgets.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QTreeWidget;

namespace kx::client {
class AccountRecords;
}

namespace kx::ui {

class FlatButton;

/// A record list in the row-list look; the first columns get the widths given, the last stretches.
QTreeWidget* makeRecordList(QWidget* parent, const QStringList& headers, const std::vector<int>& widths);
/// Rewrites the list only when its rows differ from what shows.
void fillRecordList(QTreeWidget* list, const std::vector<std::vector<std::string>>& rows);

class ConsumptionPage : public QWidget {
  Q_OBJECT
public:
  /// A question with its answer; the page's own message box when none is set.
  using Confirm = std::function<void(const QString& text, std::function<void(bool)> answer)>;

  ConsumptionPage(client::AccountRecords& records, QWidget* parent = nullptr);
  void render();
  /// The app's confirmation box, which follows the message-box setting.
  void setConfirm(Confirm confirm) { confirm_ = std::move(confirm); }

  QLabel* heading() const { return heading_; }
  QLabel* status() const { return status_; }
  QTreeWidget* list() const { return list_; }
  FlatButton* copyButton() const { return copy_; }
  FlatButton* refundButton() const { return refund_; }
  FlatButton* makeUpButton() const { return makeUp_; }
  FlatButton* moreButton() const { return more_; }

protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

private:
  client::AccountRecords& records_;
  QLabel *heading_, *status_;
  QTreeWidget* list_;
  FlatButton *copy_, *refund_, *makeUp_, *more_;
  Confirm confirm_;
};

class TrafficLogPage : public QWidget {
  Q_OBJECT
public:
  TrafficLogPage(client::AccountRecords& records, QWidget* parent = nullptr);
  void render();

  QLabel* heading() const { return heading_; }
  QLabel* status() const { return status_; }
  QTreeWidget* list() const { return list_; }
  FlatButton* detailButton() const { return detail_; }
  FlatButton* moreButton() const { return more_; }

protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

private:
  client::AccountRecords& records_;
  QLabel *heading_, *status_;
  QTreeWidget* list_;
  FlatButton *detail_, *more_;
};

}  // namespace kx::ui
