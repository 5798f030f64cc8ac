/*
 * Draws the message list and the single-message view from one shared SiteMessages view. Clicks on
 * cards and paging buttons only call SiteMessages; the widgets change when its view changes and
 * render() runs again. Each render() works on its own copy of the view and overwrites what the
 * labels show, so no message state has to be kept in step here. The SiteMessages object is held by
 * reference and must outlive both pages.
 */
#include "ui/app/messages_page.h"

#include "ui/common/flat_button.h"
#include "ui/common/icons.h"
#include "ui/common/redraw.h"
#include "ui/common/style.h"
#include "ui/rooms/room_widgets.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBrowser>

namespace kx::ui {

using namespace style;
using client::MessageMark;

namespace {

const QColor kHighlightTitle{255, 85, 85};
const QColor kReadText{128, 128, 128};
// 935 px: the window width less 200 and a margin of 40 on both sides. Card columns, frame and
// paging positions all derive from it.
constexpr int kListWidth = 1215 - 200 - 80;

bool isRead(MessageMark m) { return m == MessageMark::Read || m == MessageMark::ReadHighlight; }
bool isHighlight(MessageMark m) { return m == MessageMark::UnreadHighlight || m == MessageMark::ReadHighlight; }

/// The four marks: an envelope, white or grey by read state, with a dot while unread; red for
/// a highlighted notice.
QPixmap markPixmap(MessageMark m) {
  // Read state is tested before highlight, so a read highlight gets a grey envelope; only an
  // unread one is red.
  const QColor envelope = isRead(m) ? kReadText : isHighlight(m) ? kHighlightTitle : kTextPrimary;
  QPixmap pm = icons::pixmap(icons::Icon::Messages, 26, envelope);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  if (!isRead(m)) {
    p.setBrush(isHighlight(m) ? kHighlightTitle : kAccent);
    p.drawEllipse(QPointF(22, 6), 3.5, 3.5);
  } else if (isHighlight(m)) {
    // A read highlight keeps a smaller, darker red dot, which tells it from an ordinary read
    // message.
    p.setBrush(kHighlightTitle.darker(140));
    p.drawEllipse(QPointF(22, 6), 3, 3);
  }
  return pm;
}

}  // namespace

MessageCardWidget::MessageCardWidget(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_StyledBackground);
  setCursor(Qt::PointingHandCursor);
  icon_ = makeLabel(this, {}, uiFont(10), kTextPrimary);
  icon_->setGeometry(20, 17, 26, 26);
  id_ = makeLabel(this, {}, figureFont(10), kTextSecondary);
  id_->setGeometry(60, 0, 80, 61);
  title_ = makeElided(this, uiFont(10), kTextPrimary);
  // The title spans 585 px, from 150 to 735, exactly where the time column begins. A change to one
  // column has to be carried into the other.
  title_->setGeometry(150, 0, kListWidth - 150 - 200, 61);
  time_ = makeLabel(this, {}, figureFont(9), kTextPrimary);
  time_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  time_->setGeometry(kListWidth - 200, 0, 180, 61);
  // Mouse events pass through the labels to the card itself, so a click on the text or icon counts
  // as a click on the card. The cast gives the braced list a single element type, which the loop
  // needs.
  for (QLabel* l : {icon_, id_, static_cast<QLabel*>(title_), time_}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
  setHot(false);
}

// This overload hides QWidget::show(), so the card is made visible through setVisible(). A card
// reused for another message gets its mark, texts and colours all set again, leaving nothing of
// the previous one.
void MessageCardWidget::show(const client::MessageCard& card) {
  mark_ = card.mark;
  icon_->setPixmap(markPixmap(card.mark));
  setTextIfChanged(id_, "#" + card.id);
  setTextIfChanged(title_, card.title);
  setTextIfChanged(time_, card.time);
  const bool read = isRead(card.mark);
  setLabelColour(title_, read ? kReadText : isHighlight(card.mark) ? kHighlightTitle : kTextPrimary);
  setLabelColour(time_, read ? kReadText : kTextPrimary);
  setVisible(true);
}

void MessageCardWidget::setHot(bool hot) {
  setStyleSheet(QStringLiteral("MessageCardWidget { background: %1; border-radius: %2px; }")
                    .arg(css(hot ? kRaised : kPanelBg))
                    .arg(kControlRadius));
}

// Only a left release inside the card counts; pressing and then dragging off it cancels the click.
void MessageCardWidget::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit clicked();
}

void MessageCardWidget::enterEvent(QEnterEvent*) { setHot(true); }
void MessageCardWidget::leaveEvent(QEvent*) { setHot(false); }

MessagesPage::MessagesPage(client::SiteMessages& messages, QWidget* parent) : QWidget(parent), messages_(messages) {
  makeLabel(this, QStringLiteral("站内信"), uiFont(14, true), kTextPrimary)->setGeometry(40, 24, 120, 36);
  count_ = makeLabel(this, {}, uiFont(10), kTextSecondary);
  count_->setObjectName(QStringLiteral("messageCount"));
  count_->setGeometry(160, 24, 400, 36);

  frame_ = new QWidget(this);
  frame_->setObjectName(QStringLiteral("messageFrame"));
  frame_->setAttribute(Qt::WA_StyledBackground);
  frame_->setStyleSheet(QStringLiteral("#messageFrame { background: %1; border-radius: %2px; }")
                            .arg(css(kPanelBg))
                            .arg(kWindowRadius));
  frame_->setGeometry(40, 80, kListWidth, 53);
  // All card widgets are created once and reused for each page of messages. The index passed to
  // open() is therefore the slot on the current page, not a message id.
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    auto* card = new MessageCardWidget(frame_);
    card->setObjectName(QStringLiteral("messageCard%1").arg(i + 1));
    card->setGeometry(0, static_cast<int>(i) * kCardHeight, kListWidth, kCardHeight);
    card->hide();
    connect(card, &MessageCardWidget::clicked, this, [this, i] { messages_.open(i); });
    cards_[i] = card;
  }
  // Created after the cards, so it lies above them while visible. Its height matches the frame's
  // initial 53 px.
  status_ = makeLabel(frame_, {}, uiFont(10), kTextSecondary);
  status_->setObjectName(QStringLiteral("messagesState"));
  status_->setAlignment(Qt::AlignCenter);
  status_->setGeometry(0, 0, kListWidth, 53);

  previous_ = new FlatButton(QStringLiteral("上一页"), this);
  previous_->setObjectName(QStringLiteral("messagesPrevious"));
  previous_->setIcon(icons::icon(icons::Icon::Previous, 16));
  page_ = makeLabel(this, {}, figureFont(10), kTextSecondary);
  page_->setObjectName(QStringLiteral("messagesPage"));
  page_->setAlignment(Qt::AlignCenter);
  next_ = new FlatButton(QStringLiteral("下一页"), this);
  next_->setObjectName(QStringLiteral("messagesNext"));
  next_->setIcon(icons::icon(icons::Icon::Next, 16));
  // Fixed at 645, leaving room for nine rows of 61 px, so the buttons stay put when the frame
  // shrinks for a short page.
  const int pagingY = 80 + 61 * 9 + 16;
  // The 120 px page label is centred on the list, at 447 to 567, with 10 px between it and the
  // button on either side.
  previous_->setGeometry(40 + kListWidth / 2 - 60 - 110, pagingY, 100, 34);
  page_->setGeometry(40 + kListWidth / 2 - 60, pagingY, 120, 34);
  next_->setGeometry(40 + kListWidth / 2 + 70, pagingY, 100, 34);
  connect(previous_, &QAbstractButton::clicked, this, [this] { messages_.previous(); });
  connect(next_, &QAbstractButton::clicked, this, [this] { messages_.next(); });

  redrawOnChange(this, messages_.view(), [this] { render(); });
  render();
}

void MessagesPage::render() {
  const client::SiteMessagesView v = messages_.view().get();
  setTextIfChanged(count_, v.countLine);
  // With three messages, slots 0 to 2 are filled and the rest hidden. Hiding matters because the
  // widgets still hold the texts of the page shown before.
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    if (i < v.cards.size()) cards_[i]->show(v.cards[i]);
    else cards_[i]->hide();
  }
  // Only the height follows the view. The cards are children of the frame, so whatever lies below
  // its edge is clipped.
  frame_->resize(frame_->width(), v.frameHeight);
  setTextIfChanged(status_, v.status);
  status_->setVisible(v.statusShown);
  setTextIfChanged(page_, v.pageLabel);
}

MessageViewPage::MessageViewPage(client::SiteMessages& messages, QWidget* parent)
    : QWidget(parent), messages_(messages) {
  constexpr int kWidth = 1000, kLeft = 32;
  id_ = makeLabel(this, {}, figureFont(10), kTextSecondary);
  id_->setObjectName(QStringLiteral("messageViewId"));
  id_->setGeometry(kLeft, 16, 90, 36);
  title_ = makeElided(this, uiFont(13, true), kTextPrimary);
  title_->setObjectName(QStringLiteral("messageViewTitle"));
  // Runs from 122 to 920, which leaves 48 px free before the content's right edge at 968.
  title_->setGeometry(kLeft + 90, 16, kWidth - 2 * kLeft - 90 - 48, 36);
  time_ = makeLabel(this, {}, uiFont(9), kTextSecondary);
  time_->setGeometry(kLeft, 56, 360, 24);
  readCount_ = makeLabel(this, {}, uiFont(9), kTextSecondary);
  readCount_->setGeometry(kLeft + 380, 56, 300, 24);
  content_ = new QTextBrowser(this);
  content_->setObjectName(QStringLiteral("messageViewContent"));
  // A click on a link must not make the browser load it in place of the message.
  content_->setOpenLinks(false);
  content_->setFrameShape(QFrame::NoFrame);
  QFont body = uiFont(9);
  body.setFamily(QStringLiteral("HarmonyOS Sans SC"));
  // The second family is the fallback where the first is not installed.
  body.setFamilies({QStringLiteral("HarmonyOS Sans SC"), uiFamily()});
  content_->setFont(body);
  content_->setStyleSheet(QStringLiteral("QTextBrowser { color: %1; background: %2; border-radius: %3px; padding: 12px; }")
                              .arg(css(kTextPrimary), css(kPanelBg))
                              .arg(kControlRadius));
  content_->setGeometry(kLeft, 92, kWidth - 2 * kLeft, 650 - 92 - 28);
  status_ = makeLabel(this, {}, uiFont(11), kTextSecondary);
  status_->setObjectName(QStringLiteral("messageViewStatus"));
  status_->setAlignment(Qt::AlignCenter);
  // Covers the content exactly, so a status text appears in the middle of the message area.
  status_->setGeometry(content_->geometry());

  redrawOnChange(this, messages_.view(), [this] { render(); });
  render();
}

// An empty id gives an empty line instead of a lone "#". The content is set only when it differs,
// because setting it again would throw away the reader's scroll position and selection on
// unrelated view changes.
void MessageViewPage::render() {
  const client::SiteMessagesView v = messages_.view().get();
  setTextIfChanged(id_, v.viewId.empty() ? std::string() : "#" + v.viewId);
  setTextIfChanged(title_, v.viewTitle);
  setTextIfChanged(time_, v.viewTime);
  setTextIfChanged(readCount_, v.viewReadCount);
  // Plain text: a notice is the admin's words, not markup.
  if (content_->toPlainText() != QString::fromStdString(v.viewContent))
    content_->setPlainText(QString::fromStdString(v.viewContent));
  setTextIfChanged(status_, v.viewStatus);
  status_->setVisible(v.viewStatusShown);
  // The label shares the content's rectangle and has to be on top to be seen.
  if (v.viewStatusShown) status_->raise();
}

}  // namespace kx::ui
