#pragma once
/// 站内信: the main window's message page (count line, eight message cards a page with read and
/// highlight marks, paging) and the message view the more-information window shows. Both draw
/// SiteMessages' view and forward clicks to it.
#include "client/account/site_messages.h"

#include <QWidget>

#include <array>

class QLabel;
class QTextBrowser;

namespace kx::ui {

class ElidedLabel;
class FlatButton;

/// One card: icon, id, title and time; a click anywhere on it opens the message.
class MessageCardWidget : public QWidget {
  Q_OBJECT
public:
  explicit MessageCardWidget(QWidget* parent = nullptr);
  void show(const client::MessageCard& card);
  QLabel* idLabel() const { return id_; }
  ElidedLabel* titleLabel() const { return title_; }
  QLabel* timeLabel() const { return time_; }
  QLabel* iconLabel() const { return icon_; }

signals:
  void clicked();

protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

private:
  void setHot(bool hot);
  QLabel *icon_, *id_, *time_;
  ElidedLabel* title_;
  client::MessageMark mark_ = client::MessageMark::Unread;
};

class MessagesPage : public QWidget {
  Q_OBJECT
public:
  static constexpr int kCardHeight = 61;
  explicit MessagesPage(client::SiteMessages& messages, QWidget* parent = nullptr);
  void render();

  QLabel* countLine() const { return count_; }
  QWidget* frame() const { return frame_; }
  const std::array<MessageCardWidget*, client::kMessagesPerPage>& cards() const { return cards_; }
  QLabel* status() const { return status_; }
  QLabel* pageLabel() const { return page_; }
  FlatButton* previousButton() const { return previous_; }
  FlatButton* nextButton() const { return next_; }

private:
  client::SiteMessages& messages_;
  QLabel *count_, *status_, *page_;
  QWidget* frame_;
  std::array<MessageCardWidget*, client::kMessagesPerPage> cards_{};
  FlatButton *previous_, *next_;
};

/// Page 3 of the more-information window: id, title, publication and read-count lines, the
/// content and a status label.
class MessageViewPage : public QWidget {
  Q_OBJECT
public:
  explicit MessageViewPage(client::SiteMessages& messages, QWidget* parent = nullptr);
  void render();

  QLabel* idLine() const { return id_; }
  ElidedLabel* titleLine() const { return title_; }
  QLabel* timeLine() const { return time_; }
  QLabel* readCountLine() const { return readCount_; }
  QTextBrowser* content() const { return content_; }
  QLabel* status() const { return status_; }

private:
  client::SiteMessages& messages_;
  QLabel *id_, *time_, *readCount_, *status_;
  ElidedLabel* title_;
  QTextBrowser* content_;
};

}  // namespace kx::ui
