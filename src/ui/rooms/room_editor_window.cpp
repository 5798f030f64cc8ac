/*
 * Draws a two-page room editor window from one model and sends user actions back to it. Clicks and
 * typed text call RoomEditor; render() then takes a snapshot of the model's view and sets widgets
 * from it, including whether the window is shown at all. The constructor must build both pages
 * before it subscribes and renders, because render() dereferences widgets from either page. The
 * last drawn snapshot stays in shown_, which lets render() tell a model change from text the user
 * is typing. Pages and sections are picked by index, so the order in which they are added matters.
 */
#include "ui/rooms/room_editor_window.h"

#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/common/icons.h"
#include "ui/common/redraw.h"
#include "ui/common/style.h"
#include "ui/rooms/room_widgets.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>


namespace kx::ui {

using namespace style;
using client::EditorField;
using client::RoomEditor;

namespace {

// Height in pixels of the strip above the pages; the title label (y 10 to 36) must fit in it.
constexpr int kTitleBar = 44;
constexpr int kPageHeight = RoomEditorWindow::kHeight - kTitleBar;
// Settings sections: a label column, then the controls up to the right margin.
constexpr int kLabelX = 40, kLabelWidth = 200, kControlX = 250, kControlRight = 960;
// 960 - 250 = 710 pixels. Four 170-wide cards with gaps of 10 fill it exactly: 4 * 170 + 3 * 10 =
// 710.
constexpr int kControlWidth = kControlRight - kControlX;
constexpr int kRowHeight = 44;
// Measured from the top of the settings page, below the tabs (6 to 46) and the rule at 52. The y
// values in the section builders start again from 0 here.
constexpr int kSectionTop = 68;
// Tabs repeat every 150 pixels. The underline is inset by 30 on both sides, which leaves it 130 -
// 60 = 70 wide.
constexpr int kTabWidth = 130, kTabGap = 20, kUnderlineOffset = 30;

// The label is as tall as a card row, so passing the same y to both lines them up. Text boxes are
// 40 high and are placed 2 pixels lower than their label for the same reason.
QLabel* rowLabel(QWidget* section, const QString& text, int y) {
  auto* l = makeElided(section, uiFont(10), kTextSecondary);
  l->setText(text);
  l->setGeometry(kLabelX, y, kLabelWidth, kRowHeight);
  return l;
}

// Returned without text: callers either set a fixed hint at once or keep the pointer for render()
// to fill.
ElidedLabel* hintLine(QWidget* section, int x, int y, int width) {
  auto* l = makeElided(section, uiFont(9), kPlaceholder);
  l->setGeometry(x, y, width, 22);
  return l;
}

}  // namespace

// Strong focus lets the card be reached with Tab as well as by click; paintEvent draws its own
// focus ring, since nothing of the base button is painted.
TemplateCard::TemplateCard(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setFont(uiFont(10));
}

// render() calls these setters for each slot on every redraw, so an unchanged value returns early
// and costs no repaint.
void TemplateCard::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

QColor TemplateCard::frameColour() const { return selected_ ? kAccentCard : kPanelBg; }

// The file is read only when the path differs from the last one, not on each redraw. An empty
// path, or a file QPixmap cannot load, leaves a null picture, and paintEvent then draws the
// caption instead.
void TemplateCard::setPicture(const QString& path) {
  if (path == path_) return;
  path_ = path;
  picture_ = path.isEmpty() ? QPixmap() : QPixmap(path);
  update();
}

void TemplateCard::setCaption(const QString& caption) {
  if (caption_ == caption) return;
  caption_ = caption;
  update();
}

// The painted name is cut with an ellipsis when too long, so the tooltip carries it in full.
void TemplateCard::setName(const QString& name) {
  if (name_ == name) return;
  name_ = name;
  setToolTip(name);
  update();
}

void TemplateCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // A pen of width 2 reaches 1 pixel to either side of its path; the inset of 1 keeps the whole
  // frame inside the widget.
  const QRectF outer = QRectF(rect()).adjusted(1, 1, -1, -1);
  p.setPen(QPen(frameColour(), 2));
  p.setBrush(kPanelBg);
  p.drawRoundedRect(outer, kControlRadius, kControlRadius);
  // Leaves 48 pixels at the bottom for the name. On a 290 x 380 card the area is 274 x 324 and
  // ends at y 332, 4 pixels above the name at 336.
  const QRect area = rect().adjusted(8, 8, -8, -48);
  if (!picture_.isNull()) {
    QPainterPath clip;
    clip.addRoundedRect(QRectF(area), kControlRadius, kControlRadius);
    // The clip rounds the picture's corners. It has to be undone before the name is drawn, because
    // the name lies outside the clipped area and would vanish.
    p.save();
    p.setClipPath(clip);
    p.fillRect(area, kRaised);
    // Fitted, not cropped: a template picture carries its name and port across its whole width.
    const QPixmap scaled = picture_.scaled(area.size() * devicePixelRatioF(), Qt::KeepAspectRatio,
                                           Qt::SmoothTransformation);
    // Scaling was done in device pixels to stay sharp, so the size is divided back for drawing. At
    // ratio 2 a square picture is scaled to 548 x 548 inside 548 x 648 and shown as 274 x 274,
    // centred with the raised background above and below.
    const QSizeF shown = QSizeF(scaled.size()) / devicePixelRatioF();
    p.drawPixmap(QRectF(area.center().x() - shown.width() / 2, area.center().y() - shown.height() / 2, shown.width(),
                        shown.height()),
                 scaled, QRectF(scaled.rect()));
    p.restore();
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(kRaised);
    p.drawRoundedRect(QRectF(area), kControlRadius, kControlRadius);
    p.setPen(kTextSecondary);
    p.setFont(font());
    p.drawText(area.adjusted(12, 0, -12, 0), Qt::AlignCenter | Qt::TextWordWrap, caption_);
  }
  p.setPen(kTextPrimary);
  p.setFont(uiFont(11, true));
  // The text is shortened with the metrics of the same font it is drawn in; change both together
  // or the ellipsis will come at the wrong width.
  const QRect nameRect(14, height() - 44, width() - 28, 40);
  p.drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft,
             QFontMetrics(uiFont(11, true)).elidedText(name_, Qt::ElideRight, nameRect.width()));
  // Drawn inside the frame, so keyboard focus stays visible whether or not the card is selected.
  // The half-pixel inset puts the 1-pixel line on pixel centres.
  if (hasFocus()) {
    p.setPen(QPen(kAccent, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(3.5, 3.5, -3.5, -3.5), kControlRadius, kControlRadius);
  }
}

// Holds references to the editor and the popup model, so both must outlive the window.
RoomEditorWindow::RoomEditorWindow(RoomEditor& editor, client::ChoicePopupModel& popup, QWidget* parent)
    : FramelessWindow(QSize(kWidth, kHeight), parent), editor_(editor), popup_(popup) {
  const QString title = qs(client::kEditorTitle);
  setWindowTitle(title);
  auto* titleLabel = makeLabel(body(), title, uiFont(10), kTextSecondary);
  titleLabel->setGeometry(24, 10, 500, 26);
  addCloseButton();
  // Closing from the title bar takes the same path as the cancel button: the model is asked, and
  // render() hides the window once the view is no longer visible.
  setCloseHandler([this] { editor_.cancel(); });

  pages_ = new QStackedWidget(body());
  pages_->setGeometry(0, kTitleBar, kWidth, kPageHeight);
  // The background takes the focus, so a click beside a box gives its placeholder back.
  pages_->setFocusPolicy(Qt::ClickFocus);
  // The order fixes the indices render() uses: 0 for templates, 1 for settings.
  pages_->addWidget(makeTemplatePage());
  pages_->addWidget(makeSettingsPage());

  // The openers' arrows point up while their popup is open.
  popup_.view().subscribe([self = QPointer<RoomEditorWindow>(this)](const client::ChoicePopupView&) {
    // The work is queued to the application object, so it runs on the application's thread
    // wherever the notification came from. That object can outlive this window, hence the check of
    // the guarded pointer inside the queued call rather than before it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self] {
          if (!self) return;
          // Read again on delivery instead of using the notified value: if the popup opened and
          // closed in between, the arrows show the latest state.
          const auto pv = self->popup_.view().get();
          auto open = [&](client::ChoiceKind k) { return pv.visible && pv.kind == k; };
          self->serverArrow_->setText(open(client::ChoiceKind::Server) ? QStringLiteral("▲") : QStringLiteral("▼"));
          self->deviceArrow_->setText(open(client::ChoiceKind::MoveDevice) ? QStringLiteral("▲")
                                                                            : QStringLiteral("▼"));
        },
        Qt::QueuedConnection);
  });

  // Later view changes redraw through this; the direct call after it fills the widgets with the
  // state that already exists.
  redrawOnChange(this, editor_.view(), [this] { render(); });
  render();
}

QWidget* RoomEditorWindow::makeTemplatePage() {
  auto* page = new QWidget;
  templateHeading_ = makeLabel(page, {}, uiFont(14, true), kTextPrimary);
  templateHeading_->setObjectName(QStringLiteral("templateHeading"));
  templateHeading_->setGeometry(40, 12, 600, 36);

  // Cards start at x 40, 355 and 670, and the last ends at 960.
  constexpr int kCardWidth = 290, kCardHeight = 380, kCardTop = 64, kCardGap = 25;
  for (int slot = 1; slot <= 3; ++slot) {
    auto* c = new TemplateCard(page);
    c->setObjectName(QStringLiteral("template%1").arg(slot));
    c->setGeometry(40 + (slot - 1) * (kCardWidth + kCardGap), kCardTop, kCardWidth, kCardHeight);
    // Slots are numbered from 1 for the model and in object names, and from 0 in the array.
    connect(c, &QAbstractButton::clicked, this, [this, slot] { editor_.selectTemplate(slot); });
    slots_[slot - 1] = c;
  }
  templateStatus_ = makeLabel(page, {}, uiFont(11), kTextSecondary);
  templateStatus_->setObjectName(QStringLiteral("templateStatus"));
  templateStatus_->setAlignment(Qt::AlignCenter);
  templateStatus_->setWordWrap(true);
  // Covers the same band as the three cards. render() hides the cards while this text is shown, so
  // they never overlap.
  templateStatus_->setGeometry(40, kCardTop, kWidth - 80, kCardHeight);

  const int pagerY = kCardTop + kCardHeight + 16;
  auto pager = [&](icons::Icon icon, const QString& tip, int x) {
    auto* b = new FlatButton({}, page);
    b->setIcon(QIcon(icons::pixmap(icon, 18, kTextSecondary)));
    b->setIconSize(QSize(18, 18));
    b->setToolTip(tip);
    b->setGeometry(x, pagerY, 36, 32);
    return b;
  };
  auto* prev = pager(icons::Icon::Previous, QStringLiteral("上一页"), kWidth / 2 - 60 - 8 - 36);
  // A button used as a page figure: it has no click handler and takes no focus. It is 120 wide
  // around the middle, and the arrows sit 8 pixels from either end.
  templatePage_ = new FlatButton(QStringLiteral("1 / 1"), page);
  templatePage_->setObjectName(QStringLiteral("templatePage"));
  templatePage_->setVariant(FlatButton::Variant::Ghost);
  templatePage_->setFont(figureFont(10));
  templatePage_->setFocusPolicy(Qt::NoFocus);
  templatePage_->setGeometry(kWidth / 2 - 60, pagerY, 120, 32);
  auto* next = pager(icons::Icon::Next, QStringLiteral("下一页"), kWidth / 2 + 60 + 8);
  connect(prev, &QAbstractButton::clicked, this, [this] { editor_.prevTemplatePage(); });
  connect(next, &QAbstractButton::clicked, this, [this] { editor_.nextTemplatePage(); });

  // With the cards ending at 444, the pager is at 460 and these buttons at 522.
  const int buttonsY = pagerY + 32 + 30;
  templateButton_ = new FlatButton(qs(client::kTemplateIdle), page);
  templateButton_->setObjectName(QStringLiteral("templateButton"));
  templateButton_->setVariant(FlatButton::Variant::Primary);
  templateButton_->setFont(uiFont(11, true));
  templateButton_->setGeometry(40, buttonsY, 600, 48);
  connect(templateButton_, &QAbstractButton::clicked, this, [this] { editor_.createFromTemplate(); });
  quickSwitch_ = new FlatButton(qs(client::kQuickSwitchCaption), page);
  quickSwitch_->setObjectName(QStringLiteral("quickSwitch"));
  quickSwitch_->setVariant(FlatButton::Variant::Ghost);
  quickSwitch_->setTextColour(kAccent);
  quickSwitch_->setGeometry(kWidth - 40 - 300, buttonsY, 300, 48);
  // Only asks the model to change page; the stack itself is switched in render().
  connect(quickSwitch_, &QAbstractButton::clicked, this, [this] { editor_.showSettingsPage(); });
  return page;
}

QWidget* RoomEditorWindow::makeSettingsPage() {
  auto* page = new QWidget;
  // Six tabs serve seven sections; the seventh has no tab, and sectionButton() returns null for
  // it.
  for (int i = 0; i < 6; ++i) {
    auto* b = new FlatButton(qs(client::kEditorSections[static_cast<std::size_t>(i)]), page);
    b->setObjectName(QStringLiteral("section%1").arg(i + 1));
    b->setVariant(FlatButton::Variant::Ghost);
    b->setCheckable(true);
    b->setFont(uiFont(11));
    b->setGeometry(40 + i * (kTabWidth + kTabGap), 6, kTabWidth, 40);
    // A checkable button flips itself when clicked, so a click on the current tab would uncheck
    // it. The model may see no change then and send no redraw, which is why render() is called
    // directly.
    connect(b, &QAbstractButton::clicked, this, [this, i] {
      editor_.selectSection(i + 1);
      render();  // the check follows the model, not the click
    });
    sectionButtons_[static_cast<std::size_t>(i)] = b;
  }
  underline_ = new QWidget(page);
  underline_->setObjectName(QStringLiteral("sectionUnderline"));
  underline_->setStyleSheet(QStringLiteral("background: %1; border-radius: 1px;").arg(css(kAccent)));
  underline_->setFixedSize(kTabWidth - 2 * kUnderlineOffset, 3);
  auto* rule = new QWidget(page);
  rule->setStyleSheet(QStringLiteral("background: %1;").arg(css(kFrame)));
  rule->setGeometry(40, 52, kWidth - 80, 1);
  // The rule was created later and would be stacked above the underline; raising keeps the
  // underline on top.
  underline_->raise();

  sections_ = new QStackedWidget(page);
  sections_->setGeometry(0, kSectionTop, kWidth, 470);
  // Section n of the model is index n - 1 in this stack, so a new section must be added in the
  // model's order.
  sections_->addWidget(makeBasicSection());
  sections_->addWidget(makePublicSection());
  sections_->addWidget(makeBandwidthSection());
  sections_->addWidget(makeRoomSection());
  sections_->addWidget(makeAdvancedSection());
  sections_->addWidget(makeDeviceSection());
  sections_->addWidget(makeCompressionSection());

  const int bottomY = kPageHeight - 24 - 44;
  roomId_ = makeLabel(page, {}, uiFont(10), kTextSecondary);
  roomId_->setObjectName(QStringLiteral("roomId"));
  roomId_->setGeometry(40, bottomY, 300, 44);
  cancel_ = new FlatButton(QStringLiteral("取消保存"), page);
  cancel_->setObjectName(QStringLiteral("cancel"));
  cancel_->setGeometry(kWidth - 40 - 160 - 12 - 140, bottomY, 140, 44);
  connect(cancel_, &QAbstractButton::clicked, this, [this] { editor_.cancel(); });
  save_ = new FlatButton(qs(client::kSaveIdle), page);
  save_->setObjectName(QStringLiteral("save"));
  save_->setVariant(FlatButton::Variant::Primary);
  save_->setFont(uiFont(11, true));
  save_->setGeometry(kWidth - 40 - 160, bottomY, 160, 44);
  connect(save_, &QAbstractButton::clicked, this, [this] { editor_.save(); });
  return page;
}

// Builds one card per option, left to right, and ties each to the given RoomEditor member
// function. With width 220 the cards start at 250, 480 and 710. There is no wrapping, so the
// caller picks a width that fits or moves the cards afterwards.
template <std::size_t N>
std::vector<ChoiceCard*> RoomEditorWindow::makeCards(QWidget* section,
                                                     const std::array<client::ChoiceOption, N>& options, int y,
                                                     int width, void (RoomEditor::*choose)(const std::string&)) {
  std::vector<ChoiceCard*> cards;
  int x = kControlX;
  for (const auto& o : options) {
    auto* c = new ChoiceCard(qs(o.caption), section);
    // renderCards() finds the chosen card by this property, so it must hold the same code that is
    // sent to the model.
    c->setProperty("code", qs(o.code));
    c->setGeometry(x, y, width, kRowHeight);
    x += width + 10;
    // The code is copied into a std::string because the handler outlives the options; the
    // bandwidth options, for one, are a local array.
    connect(c, &QAbstractButton::clicked, this, [this, choose, code = std::string(o.code)] {
      (editor_.*choose)(code);
      render();  // the tick follows the model, not the click
    });
    cards.push_back(c);
  }
  return cards;
}

// Connected to textEdited, which QLineEdit emits for user edits but not for setText, so a value
// written by the model is not sent back to it as an edit.
EditBox* RoomEditorWindow::makeField(QWidget* section, EditorField field, int x, int y, int width,
                                     const QString& placeholder) {
  auto* e = new EditBox(placeholder, section);
  e->setGeometry(x, y, width, 40);
  connect(e, &QLineEdit::textEdited, this,
          [this, e, field] { editor_.setField(field, e->realText().toStdString()); });
  return e;
}

// Returns the button and, through the last parameter, its arrow label, which the popup
// subscription later flips between up and down. The 24 pixels of trailing space keep long text off
// the arrow.
FlatButton* RoomEditorWindow::makeChooser(QWidget* section, int y, QLabel** arrow) {
  auto* b = new FlatButton({}, section);
  b->setContentAlignment(Qt::AlignLeft);
  b->setFillColour(kPanelBg);
  b->setGeometry(kControlX, y, kControlWidth, kRowHeight);
  b->setTrailingSpace(24);
  *arrow = addDropArrow(b);
  return b;
}

QWidget* RoomEditorWindow::makeBasicSection() {
  auto* s = new QWidget;
  rowLabel(s, QStringLiteral("房间名称"), 4);
  name_ = makeField(s, EditorField::Name, kControlX, 6, 560);
  name_->setObjectName(QStringLiteral("roomName"));
  rowLabel(s, QStringLiteral("房间协议"), 64);
  protocol_ = makeCards(s, client::kProtocolOptions, 64, 170, &RoomEditor::chooseProtocol);
  rowLabel(s, QStringLiteral("内网地址"), 124);
  lanIp_ = makeField(s, EditorField::LanIp, kControlX, 126, 360);
  lanIp_->setObjectName(QStringLiteral("lanIp"));
  hintLine(s, kControlX, 170, kControlWidth)->setText(QStringLiteral("默认 127.0.0.1 代表主机，非特殊情况无需修改"));
  rowLabel(s, QStringLiteral("内网端口"), 204);
  lanPort_ = makeField(s, EditorField::LanPort, kControlX, 206, 360, QStringLiteral("内网服务的端口，例如 25565"));
  lanPort_->setObjectName(QStringLiteral("lanPort"));

  lanCheck_ = new FlatButton(qs(client::kLanCheckIdle), s);
  lanCheck_->setObjectName(QStringLiteral("lanCheck"));
  lanCheck_->setGeometry(kControlX, 276, 160, 42);
  connect(lanCheck_, &QAbstractButton::clicked, this, [this] { editor_.checkLan(); });
  picker_ = new FlatButton(qs(client::kPickerIdleCaption), s);
  picker_->setObjectName(QStringLiteral("pickProcess"));
  picker_->setGeometry(kControlX + 170, 276, 160, 42);
  connect(picker_, &QAbstractButton::clicked, this, [this] {
    // Only while idle: a fill that is still running keeps the busy caption.
    if (picker_->caption() != qs(client::kPickerIdleCaption)) return;
    // The protocol is read from the view at the moment of the click, not when the button was
    // built.
    emit pickProcessClicked(QString::fromStdString(editor_.view().get().protocol));
  });
  auto* cert = new FlatButton(QStringLiteral("证书"), s);
  cert->setObjectName(QStringLiteral("certificate"));
  cert->setGeometry(kControlX + 340, 276, 100, 42);
  connect(cert, &QAbstractButton::clicked, this, [this] { editor_.showCertificateNote(); });
  return s;
}

QWidget* RoomEditorWindow::makePublicSection() {
  auto* s = new QWidget;
  rowLabel(s, QStringLiteral("公网模式"), 4);
  mode_ = makeCards(s, client::kModeOptions, 4, 220, &RoomEditor::chooseMode);
  auto* intro = new FlatButton(QStringLiteral("介绍"), s);
  intro->setObjectName(QStringLiteral("intro"));
  intro->setVariant(FlatButton::Variant::Ghost);
  intro->setTextColour(kAccent);
  // 250 + 2 * 230 = 710, the place where a third 220-wide card would start.
  intro->setGeometry(kControlX + 2 * 230, 4, 90, kRowHeight);
  connect(intro, &QAbstractButton::clicked, this, [this] { editor_.showIntro(); });
  rowLabel(s, QStringLiteral("公网类型"), 60);
  type_ = makeCards(s, client::kTypeOptions, 60, 220, &RoomEditor::chooseType);

  rowLabel(s, QStringLiteral("公网服务器"), 116);
  serverField_ = makeChooser(s, 116, &serverArrow_);
  serverField_->setObjectName(QStringLiteral("serverField"));
  connect(serverField_, &QAbstractButton::clicked, this, [this] {
    // The width must be that of the popup kind opened on the next line, or the right edges will
    // not meet.
    const QPoint at = belowRightAligned(serverField_, client::choicePopupWidth(client::ChoiceKind::Server));
    editor_.openServerChooser(at.x(), at.y());
  });
  serverIdLine_ = makeLabel(s, {}, uiFont(9), kPlaceholder);
  serverIdLine_->setObjectName(QStringLiteral("serverId"));
  serverIdLine_->setGeometry(kControlX, 162, kControlWidth, 22);

  publicPortLabel_ = rowLabel(s, QStringLiteral("公网端口"), 192);
  publicPort_ = makeField(s, EditorField::PublicPort, kControlX, 194, 360);
  publicPort_->setObjectName(QStringLiteral("publicPort"));
  publicPortHint_ = hintLine(s, kControlX, 238, kControlWidth);
  publicPortHint_->setObjectName(QStringLiteral("publicPortHint"));
  customDomainHint_ = hintLine(s, kControlX, 262, kControlWidth);
  customDomainHint_->setObjectName(QStringLiteral("customDomainHint"));
  // Never shown: holds the other kind's value while the protocol is switched.
  spare_ = new EditBox({}, s);
  spare_->hide();
  return s;
}

QWidget* RoomEditorWindow::makeBandwidthSection() {
  auto* s = new QWidget;
  rowLabel(s, QStringLiteral("带宽模式"), 4);
  // The first two captions are empty because render() fills them from the view; only the third is
  // fixed.
  std::array<client::ChoiceOption, 3> options{{{"1", ""}, {"2", ""}, {"3", "自适应"}}};
  bandwidth_ = makeCards(s, options, 4, kControlWidth, &RoomEditor::chooseBandwidth);
  constexpr int kStep = 104;
  for (std::size_t i = 0; i < bandwidth_.size(); ++i) {
    // makeCards() put these full-width cards side by side, running past the section's edge. They
    // are stacked here at y 4, 108 and 212, with their notes at 54, 158 and 262.
    bandwidth_[i]->move(kControlX, 4 + static_cast<int>(i) * kStep);
    auto* note = makeLabel(s, qs(client::kBandwidthExplanations[i]), uiFont(9), kTextSecondary);
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    note->setGeometry(kControlX + 4, 4 + static_cast<int>(i) * kStep + kRowHeight + 6, kControlWidth - 4, 44);
    bandwidthNotes_[i] = note;
  }
  auto* note = makeLabel(s, qs(client::kBandwidthNote), uiFont(10), kNoticeOrange);
  note->setGeometry(kControlX, 4 + 3 * kStep + 8, kControlWidth, 26);
  return s;
}

QWidget* RoomEditorWindow::makeRoomSection() {
  auto* s = new QWidget;
  rowLabel(s, QStringLiteral("房间隐私"), 4);
  visibility_ = makeCards(s, client::kVisibilityOptions, 4, 220, &RoomEditor::chooseVisibility);
  rowLabel(s, QStringLiteral("房间密码"), 64);
  password_ = makeField(s, EditorField::Password, kControlX, 66, 360, QStringLiteral("留空代表不设置密码"));
  password_->setObjectName(QStringLiteral("password"));
  rowLabel(s, QStringLiteral("网页密码认证"), 124);
  webAuth_ = makeCards(s, client::kWebAuthOptions, 124, 220, &RoomEditor::chooseWebAuth);
  rowLabel(s, QStringLiteral("连接超时时间（默认 30 秒）"), 184);
  timeout_ = makeField(s, EditorField::Timeout, kControlX, 186, 160, QStringLiteral("30"));
  timeout_->setObjectName(QStringLiteral("timeout"));
  // Only for P2P visits: whether the edge may carry one whose direct channels cannot be made.
  rowLabel(s, QStringLiteral("P2P 访客中转"), 244);
  p2pRelay_ = makeCards(s, client::kP2pRelayOptions, 244, 220, &RoomEditor::chooseP2pRelay);
  return s;
}

QWidget* RoomEditorWindow::makeAdvancedSection() {
  auto* s = new QWidget;
  rowLabel(s, QStringLiteral("防火墙模式"), 4);
  firewall_ = makeCards(s, client::kFirewallOptions, 4, 220, &RoomEditor::chooseFirewall);
  rowLabel(s, QStringLiteral("加密数据"), 60);
  encryption_ = makeCards(s, client::kEncryptionOptions, 60, 220, &RoomEditor::chooseEncryption);
  rowLabel(s, QStringLiteral("代理协议"), 116);
  proxy_ = makeCards(s, client::kProxyOptions, 116, 160, &RoomEditor::chooseProxy);
  rowLabel(s, QStringLiteral("允许访问周期"), 172);
  // Days run from 1 to 7 for the model and from 0 to 6 in days_. Boxes of 50 repeat every 58
  // pixels, so the seventh spans 598 to 648.
  for (int d = 1; d <= 7; ++d) {
    auto* box = new DayBox(qs(client::kDayCaptions[static_cast<std::size_t>(d - 1)]), s);
    box->setObjectName(QStringLiteral("day%1").arg(d));
    box->setGeometry(kControlX + (d - 1) * 58, 174, 50, 40);
    connect(box, &QAbstractButton::clicked, this, [this, d] {
      editor_.toggleDay(d);
      render();
    });
    days_[static_cast<std::size_t>(d - 1)] = box;
  }
  rowLabel(s, QStringLiteral("允许访问时间"), 228);
  timeRanges_ = makeField(s, EditorField::TimeRanges, kControlX, 230, kControlWidth, QStringLiteral("留空代表全天可访问"));
  timeRanges_->setObjectName(QStringLiteral("timeRanges"));
  hintLine(s, kControlX, 274, kControlWidth)
      ->setText(QStringLiteral("格式 9:00-12:00 / 13:00-18:00 / 19:00-23:00 只可设置 3 个时间段，注意中间空格 / "));
  return s;
}

QWidget* RoomEditorWindow::makeDeviceSection() {
  auto* s = new QWidget;
  rowLabel(s, QStringLiteral("运行设备"), 4);
  deviceField_ = makeChooser(s, 4, &deviceArrow_);
  deviceField_->setObjectName(QStringLiteral("deviceField"));
  connect(deviceField_, &QAbstractButton::clicked, this, [this] {
    const QPoint at = belowRightAligned(deviceField_, client::choicePopupWidth(client::ChoiceKind::MoveDevice));
    editor_.openDeviceChooser(at.x(), at.y());
  });
  hintLine(s, kControlX, 54, kControlWidth)->setText(QStringLiteral("房间由所选设备上的隧道程序运行，迁移后原设备不再运行它"));
  return s;
}

QWidget* RoomEditorWindow::makeCompressionSection() {
  // Reachable by no button: the compression choice keeps the loaded value.
  auto* s = new QWidget;
  // The hidden cards still take part in renderCards(), so their checks match the model like any
  // other group.
  compression_ = makeCards(s, client::kCompressionOptions, 4, 220, &RoomEditor::chooseCompression);
  for (auto* c : compression_) c->hide();
  return s;
}

// Returns global coordinates, 4 pixels below the field. If the bottom right corner maps to (1300,
// 400) and the popup is 800 wide, the result is (500, 400).
QPoint RoomEditorWindow::belowRightAligned(QWidget* field, int popupWidth) const {
  // The popup is wider than the field: its right edge meets the field's, so it stays over the window.
  const QPoint bottomRight = field->mapToGlobal(QPoint(field->width(), field->height() + 4));
  return {bottomRight.x() - popupWidth, bottomRight.y()};
}

// Takes a section number from 1 and returns null outside 1 to 6, so callers must test the result
// unless their range is fixed.
FlatButton* RoomEditorWindow::sectionButton(int section) const {
  return section >= 1 && section <= 6 ? sectionButtons_[static_cast<std::size_t>(section - 1)] : nullptr;
}

// Button and underline share a parent, so the button's coordinates apply directly. Section 2 has
// its tab at x 190 and gets the underline at 220, y 48, just above the rule. A section without a
// tab hides it.
void RoomEditorWindow::placeUnderline(int section) {
  FlatButton* b = sectionButton(section);
  underline_->setVisible(b != nullptr);
  if (b) underline_->move(b->x() + kUnderlineOffset, b->y() + b->height() + 2);
}

// Checks the card whose code equals the chosen one and unchecks the rest; an unknown code leaves
// none checked. setChecked() does not emit clicked, so this never calls back into the editor.
void RoomEditorWindow::renderCards(const std::vector<ChoiceCard*>& cards, const std::string& chosen) const {
  const QString code = QString::fromStdString(chosen);
  for (auto* c : cards) {
    const bool on = c->property("code").toString() == code;
    if (c->isChecked() != on) c->setChecked(on);
  }
}

// Compares the new model value with the last drawn one, not with the box. If typing turns "a" into
// "ab" and the model stores "ab", the value did change, but the box already holds it and is left
// alone, which keeps the cursor in place. The first render skips the shortcut, because shown_ has
// not been drawn yet.
void RoomEditorWindow::followField(EditBox* box, const std::string& value, const std::string& shown) {
  // A box follows the model only when the model changed it, so typing is never overwritten.
  if (!firstRender_ && value == shown) return;
  const QString text = QString::fromStdString(value);
  if (box->realText() != text) box->setRealText(text);
}

void RoomEditorWindow::render() {
  // One copy serves the whole pass, so the widgets agree with each other even if the model changes
  // meanwhile.
  const client::RoomEditorView v = editor_.view().get();
  const client::RoomEditorView& old = shown_;

  pages_->setCurrentIndex(v.templatePage ? 0 : 1);

  // Template page.
  setTextIfChanged(templateHeading_, v.templateHeading);
  setTextIfChanged(templateStatus_, v.templateStatus);
  templateStatus_->setVisible(v.templateStatusShown);
  setTextIfChanged(templatePage_, v.templatePageLabel);
  for (int slot = 1; slot <= 3; ++slot) {
    const auto& sv = v.templateSlots[static_cast<std::size_t>(slot - 1)];
    TemplateCard* c = slots_[static_cast<std::size_t>(slot - 1)];
    c->setName(QString::fromStdString(sv.name));
    c->setCaption(QString::fromStdString(sv.caption));
    c->setPicture(QString::fromStdString(sv.image));
    c->setSelected(sv.selected);
    c->setVisible(sv.shown && !v.templateStatusShown);
  }
  showCaption(templateButton_, v.templateCaption, client::kTemplateIdle);
  quickSwitch_->setVisible(v.quickSwitchShown);

  // Settings page.
  const int section = v.section >= 1 && v.section <= 7 ? v.section : 1;
  sections_->setCurrentIndex(section - 1);
  for (int i = 1; i <= 6; ++i) sectionButton(i)->setChecked(i == section);
  placeUnderline(section);

  renderCards(protocol_, v.protocol);
  renderCards(mode_, v.mode);
  renderCards(type_, v.type);
  renderCards(bandwidth_, v.bandwidth);
  renderCards(visibility_, v.visibility);
  renderCards(webAuth_, v.webAuth);
  renderCards(firewall_, v.firewall);
  renderCards(encryption_, v.encryption);
  renderCards(compression_, v.compression);
  renderCards(p2pRelay_, v.p2pRelay);
  renderCards(proxy_, v.proxy);
  setTextIfChanged(bandwidth_[0], v.bandwidthCaption1);
  setTextIfChanged(bandwidth_[1], v.bandwidthCaption2);
  for (std::size_t d = 0; d < 7; ++d)
    if (days_[d]->isChecked() != v.days[d]) days_[d]->setChecked(v.days[d]);

  followField(name_, v.name, old.name);
  followField(lanIp_, v.lanIp, old.lanIp);
  followField(lanPort_, v.lanPort, old.lanPort);
  // The limit must be set before the text: QLineEdit cuts text to its maximum length, so a longer
  // new value would be truncated under the old limit.
  if (publicPort_->maxLength() != v.publicPortMaxLength) publicPort_->setMaxLength(v.publicPortMaxLength);
  followField(publicPort_, v.publicPort, old.publicPort);
  followField(spare_, v.spare, old.spare);
  followField(password_, v.password, old.password);
  followField(timeout_, v.timeout, old.timeout);
  followField(timeRanges_, v.timeRanges, old.timeRanges);

  setTextIfChanged(publicPortLabel_, v.publicPortLabel);
  setTextIfChanged(publicPortHint_, v.publicPortHint);
  setTextIfChanged(customDomainHint_, v.customDomainHint);
  customDomainHint_->setVisible(v.customDomainHintShown);
  setTextIfChanged(serverIdLine_, QStringLiteral("服务器ID：") + QString::fromStdString(v.serverId));
  // An empty server or device is shown as a prompt in the placeholder colour. The prompt exists
  // only in the widget and is not written to the model.
  const QString server = QString::fromStdString(v.serverField);
  setTextIfChanged(serverField_, server.isEmpty() ? QStringLiteral("点击选择公网服务器") : server);
  serverField_->setTextColour(server.isEmpty() ? kPlaceholder : kTextPrimary);
  serverField_->setToolTip(server);
  const QString device = QString::fromStdString(v.device);
  setTextIfChanged(deviceField_, device.isEmpty() ? QStringLiteral("设备码（默认留空为本机）") : device);
  deviceField_->setTextColour(device.isEmpty() ? kPlaceholder : kTextPrimary);

  showCaption(save_, v.saveCaption, client::kSaveIdle);
  showCaption(lanCheck_, v.lanCheckCaption, client::kLanCheckIdle);
  showCaption(picker_, v.pickerCaption, client::kPickerIdleCaption);
  setTextIfChanged(roomId_, QStringLiteral("房间 ID：") + QString::fromStdString(v.roomId));
  roomId_->setVisible(v.roomIdShown);

  // Taken before anything is shown or hidden. Only the step from hidden to visible places the
  // window, so later redraws leave it where the user moved it.
  const bool opening = v.visible && !isVisible();
  // Must come after the followField() calls, since old refers to shown_ and would otherwise equal
  // v. It comes before the return for a hidden window, so changes drawn while hidden are
  // remembered too.
  shown_ = v;
  firstRender_ = false;
  if (!v.visible) {
    if (isVisible()) hide();
    return;
  }
  if (opening) {
    // Without a window to centre on, the current place is kept. The shadow margin is added because
    // pos() is the outer corner, while the corner passed on is that of the body.
    QPoint corner = pos() + QPoint(kShadow, kShadow);
    if (centreOn_) {
      auto* fw = qobject_cast<FramelessWindow*>(centreOn_.data());
      // A frameless window is larger than what the eye sees, so its body is used, moved to screen
      // coordinates, and the shadow does not enter the centring.
      const QRect anchor = fw ? fw->body()->geometry().translated(fw->pos()) : centreOn_->frameGeometry();
      corner = anchor.center() - QPoint(kWidth / 2, kHeight / 2);
    }
    showAt(true, corner, pages_);
  }
}

}  // namespace kx::ui
