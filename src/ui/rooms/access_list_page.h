#pragma once
/// The list page of the more-information window: a room's black or white list with the kind
/// selector, the heading count and the edit buttons; it draws AccessLists' view and forwards
/// clicks to it.
#include "ui/rooms/room_widgets.h"

#include <QWidget>

class QLabel;
class QTreeWidget;

namespace kx::client {
class AccessLists;
}

namespace kx::ui {

class FlatButton;

class AccessListPage : public QWidget {
  Q_OBJECT
public:
  AccessListPage(client::AccessLists& lists, QWidget* parent = nullptr);
  void render();

  QLabel* heading() const { return heading_; }
  QLabel* status() const { return status_; }
  FlatButton* kindSelector() const { return kind_; }
  FlatButton* refreshButton() const { return refresh_; }
  FlatButton* addButton() const { return add_; }
  FlatButton* editButton() const { return edit_; }
  FlatButton* removeButton() const { return remove_; }
  FlatButton* tutorialButton() const { return tutorial_; }
  QTreeWidget* list() const { return list_; }

signals:
  /// The form window opens centred on the window: the window says where.
  void formWanted(bool edit);

protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

private:
  client::AccessLists& lists_;
  QLabel *heading_, *status_;
  FlatButton *kind_, *refresh_, *add_, *edit_, *remove_, *tutorial_;
  QTreeWidget* list_;
};

}  // namespace kx::ui
