/*
 * Builds the plan shop, payment and card pack pages on top of PlanShop, with AccountRecords behind
 * the card pack's redemption tab. Each constructor creates a fixed set of widgets once; render()
 * then fills, checks, shows or hides them from a snapshot and never creates more. Clicks call the
 * client objects, whose views are drawn again through redrawOnChange(). Groups, options, payment
 * methods and tabs are numbered from 1 towards the client but from 0 in the widget arrays, hence
 * the + 1 and - 1 throughout.
 */
#include "ui/account/shop_pages.h"

#include "client/account/qr.h"
#include "client/account/records.h"
#include "client/account/shop.h"
#include "ui/account/record_pages.h"
#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/common/redraw.h"
#include "ui/common/style.h"

#include <QHeaderView>
#include <algorithm>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTreeWidget>

namespace kx::ui {

using namespace style;

// Returns a null image when the text cannot be encoded or the size is not positive;
// PaymentPage::render() tests for that to show a text instead.
QImage qrPicture(const std::string& text, int size) {
  const auto m = client::qrEncode(text);
  if (!m || size <= 0) return {};
  // A white margin, in modules, on each side of the code; scanners need it to find the symbol's
  // edge.
  constexpr int kQuiet = 2;
  const int modules = m->size + 2 * kQuiet;
  QImage image(size, size, QImage::Format_RGB32);
  // A new QImage has undefined contents, so the white must be laid down before the dark modules.
  image.fill(Qt::white);
  QPainter p(&image);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  // The module size is fractional so that the code fills the picture exactly. A 21-module code in
  // 184 pixels gives 184 / 25 = 7.36 pixels each.
  const qreal unit = static_cast<qreal>(size) / modules;
  // Each dark square is drawn half a pixel too large, so rounding leaves no white seam between
  // neighbours. At 7.36 pixels the first module runs from 14.72 to 22.58, past the next one's
  // start at 22.08.
  for (int y = 0; y < m->size; ++y)
    for (int x = 0; x < m->size; ++x)
      if (m->at(x, y)) p.drawRect(QRectF((x + kQuiet) * unit, (y + kQuiet) * unit, unit + 0.5, unit + 0.5));
  return image;
}

namespace {

QPlainTextEdit* makeTextBox(QWidget* parent) {
  auto* box = new QPlainTextEdit(parent);
  box->setReadOnly(true);
  box->setFrameShape(QFrame::NoFrame);
  box->setFont(uiFont(9));
  box->setStyleSheet(QStringLiteral("QPlainTextEdit{background:%1;color:%2;border:1px solid %3;border-radius:4px;padding:6px}")
                         .arg(css(kPanelBg), css(kTextSecondary), css(kFrame)));
  return box;
}

// The search is recursive, so one call at the end of a constructor also reaches labels inside
// cards and panels. Labels made later would be missed.
void plainLabels(QWidget* w) {
  // Texts from the service are shown as they are, never as markup.
  for (QLabel* l : w->findChildren<QLabel*>()) l->setTextFormat(Qt::PlainText);
}

}  // namespace

ShopPage::ShopPage(client::PlanShop& shop, QWidget* parent) : QWidget(parent), shop_(shop) {
  setObjectName(QStringLiteral("shopPage"));
  setFixedSize(kAccountPageWidth, kAccountPageHeight);
  auto* heading = makeLabel(this, QStringLiteral("套餐商店"), uiFont(13, true), kTextPrimary);
  heading->setGeometry(32, 12, 300, 36);
  refresh_ = new FlatButton(QStringLiteral("刷新"), this);
  refresh_->setObjectName(QStringLiteral("shopRefresh"));
  refresh_->setGeometry(kAccountPageWidth - 32 - 70, 14, 70, 32);
  connect(refresh_, &QAbstractButton::clicked, this, [this] { shop_.requestShop(); });

  // Two rows of four: i = 5 is column 1, row 1, and lands at (218, 112).
  for (int i = 0; i < 8; ++i) {
    auto* card = new ChoiceCard(QString(), this);
    card->setObjectName(QStringLiteral("product%1").arg(i + 1));
    card->setGeometry(32 + (i % 4) * 186, 60 + (i / 4) * 52, 176, 42);
    // The button is captured by number, as i is gone when the click comes. The render() afterwards
    // sets the checked marks from the view, whatever the click itself did to the card.
    connect(card, &QAbstractButton::clicked, this, [this, i] {
      shop_.selectGroup(i + 1);
      render();
    });
    cards_[static_cast<std::size_t>(i)] = card;
  }
  text_ = makeTextBox(this);
  text_->setObjectName(QStringLiteral("productText"));
  text_->setGeometry(32, 170, kAccountPageWidth - 64, 70);

  auto* optionsTitle = makeLabel(this, QStringLiteral("购买时长 / 数量"), uiFont(10, true), kTextPrimary);
  optionsTitle->setGeometry(32, 252, 300, 24);
  for (int i = 0; i < 5; ++i) {
    auto* card = new ChoiceCard(QString(), this);
    card->setObjectName(QStringLiteral("option%1").arg(i + 1));
    card->setGeometry(32 + i * 148, 282, 138, 64);
    connect(card, &QAbstractButton::clicked, this, [this, i] {
      shop_.selectOption(i + 1);
      render();
    });
    options_[static_cast<std::size_t>(i)] = card;
    // The price is a child of its card, so its position is relative to the card and it disappears
    // with it when the option is hidden.
    auto* price = makeLabel(card, QString(), figureFont(10), kAccent);
    price->setObjectName(QStringLiteral("optionPrice%1").arg(i + 1));
    price->setGeometry(40, 36, 90, 22);
    prices_[static_cast<std::size_t>(i)] = price;
  }

  discount_ = makeLabel(this, QString(), uiFont(10), kTextSecondary);
  discount_->setObjectName(QStringLiteral("discountLine"));
  discount_->setGeometry(32, 360, kAccountPageWidth - 64, 26);

  coupon_ = new FlatButton(qs(client::kCouponPrompt), this);
  coupon_->setObjectName(QStringLiteral("couponLine"));
  coupon_->setGeometry(32, 396, 420, 36);
  coupon_->setContentAlignment(Qt::AlignLeft);
  // Keeps the coupon text clear of the drop arrow at the right end.
  coupon_->setTrailingSpace(18);
  addDropArrow(coupon_);
  connect(coupon_, &QAbstractButton::clicked, this, [this] { shop_.openCouponPicker(); });
  unstack_ = new FlatButton(QStringLiteral("取消叠加"), this);
  unstack_->setObjectName(QStringLiteral("cancelStacking"));
  unstack_->setGeometry(462, 396, 90, 36);
  connect(unstack_, &QAbstractButton::clicked, this, [this] { shop_.cancelStacking(); });

  estimate_ = makeLabel(this, QString(), uiFont(14, true), kAccent);
  estimate_->setObjectName(QStringLiteral("estimate"));
  estimate_->setGeometry(32, kAccountPageHeight - 84, 420, 40);
  order_ = new FlatButton(qs(client::kOrderIdle), this);
  order_->setObjectName(QStringLiteral("placeOrder"));
  order_->setVariant(FlatButton::Variant::Primary);
  order_->setGeometry(kAccountPageWidth - 32 - 160, kAccountPageHeight - 84, 160, 40);
  connect(order_, &QAbstractButton::clicked, this, [this] { shop_.placeOrder(); });

  status_ = makeLabel(this, qs(client::kShopLoading), uiFont(11), kTextSecondary);
  status_->setObjectName(QStringLiteral("shopStatus"));
  status_->setAlignment(Qt::AlignCenter);
  // The label must be opaque, because it is laid over the shop's controls while there is a status
  // to show.
  status_->setAutoFillBackground(true);
  status_->setStyleSheet(QStringLiteral("background:%1;color:%2").arg(css(kWindowBg), css(kTextSecondary)));
  // Starts below the heading row, so the refresh button, which ends at y 46, stays visible and
  // usable while the status covers the rest.
  status_->setGeometry(0, 56, kAccountPageWidth, kAccountPageHeight - 56);
  plainLabels(this);
  redrawOnChange(this, shop_.shop(), [this] { render(); });
  render();
}

// Brings all the widgets in line with one snapshot; it can be called at any time after
// construction, and calling it twice changes nothing.
void ShopPage::render() {
  const client::ShopView v = shop_.shop().get();
  for (int i = 0; i < 8; ++i) {
    ChoiceCard* c = cards_[static_cast<std::size_t>(i)];
    setTextIfChanged(c, v.cards[static_cast<std::size_t>(i)]);
    // An empty caption means an unused slot, so fewer than eight groups leave the remaining cards
    // hidden.
    c->setVisible(!v.cards[static_cast<std::size_t>(i)].empty());
    // A group number outside 1 to 8 simply leaves no card checked.
    c->setChecked(v.group == i + 1);
  }
  const QString text = QString::fromStdString(v.groupText);
  // setPlainText() resets the cursor and scroll position, so it is called only for a different
  // text.
  if (text_->toPlainText() != text) text_->setPlainText(text);
  for (int i = 0; i < 5; ++i) {
    const auto& o = v.options[static_cast<std::size_t>(i)];
    ChoiceCard* c = options_[static_cast<std::size_t>(i)];
    setTextIfChanged(c, o.caption);
    // The unit is added only to a real price; an option without one shows nothing instead of a
    // lone unit.
    setTextIfChanged(prices_[static_cast<std::size_t>(i)], o.price.empty() ? std::string() : o.price + " 元");
    c->setVisible(o.shown);
    c->setChecked(v.option == i + 1);
  }
  setTextIfChanged(discount_, v.discountLine);
  setTextIfChanged(coupon_, v.couponLine);
  coupon_->setToolTip(QString::fromStdString(v.couponLine));
  unstack_->setVisible(v.pickerShown);
  setTextIfChanged(estimate_, v.estimate);
  showCaption(order_, v.orderCaption, client::kOrderIdle);
  setTextIfChanged(status_, v.status);
  status_->setVisible(v.statusShown);
  // Siblings overlap in stacking order, so the cover is brought to the front each time it is
  // shown.
  if (v.statusShown) status_->raise();
}

PaymentPage::PaymentPage(client::PlanShop& shop, QWidget* parent) : QWidget(parent), shop_(shop) {
  setObjectName(QStringLiteral("paymentPage"));
  setFixedSize(kAccountPageWidth, kAccountPageHeight);
  auto* heading = makeLabel(this, QStringLiteral("订单支付"), uiFont(13, true), kTextPrimary);
  heading->setGeometry(32, 12, 300, 36);
  // The order is tied to PaymentView::values: value i is drawn beside title i, so both must change
  // together.
  static constexpr const char* kTitles[10] = {"购买商品", "购买配置", "商品原价", "商品优惠", "叠加优惠",
                                              "退款方式", "订单号",   "手续费",   "预付款",   "有效期"};
  // Rows are 38 apart; the tenth starts at 64 + 9 * 38 = 406 and ends at 436, above the amount
  // line at 460.
  for (int i = 0; i < 10; ++i) {
    auto* title = makeLabel(this, QString::fromUtf8(kTitles[i]), uiFont(10), kTextSecondary);
    title->setGeometry(32, 64 + i * 38, 90, 30);
    auto* value = makeElided(this, uiFont(10), kTextPrimary);
    value->setObjectName(QStringLiteral("payValue%1").arg(i + 1));
    value->setGeometry(126, 64 + i * 38, 330, 30);
    values_[static_cast<std::size_t>(i)] = value;
  }
  amount_ = makeLabel(this, QString(), uiFont(14, true), kAccent);
  amount_->setObjectName(QStringLiteral("amountLine"));
  amount_->setGeometry(32, 460, 420, 40);

  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("payPanel"));
  panel->setGeometry(486, 64, 282, 330);
  panel->setStyleSheet(QStringLiteral("#payPanel{background:%1;border:1px solid %2;border-radius:6px}")
                           .arg(css(kPanelBg), css(kFrame)));
  // The buttons are children of the panel, so these coordinates count from its corner. Their tops
  // are 12 and 60, the two values render() uses to place the marker.
  for (int i = 0; i < 2; ++i) {
    auto* b = new FlatButton(QString(), panel);
    b->setObjectName(QStringLiteral("payMethod%1").arg(i + 1));
    b->setCheckable(true);
    b->setGeometry(16, 12 + i * 48, 100, 38);
    connect(b, &QAbstractButton::clicked, this, [this, i] {
      shop_.selectMethod(i + 1);
      render();
    });
    methods_[static_cast<std::size_t>(i)] = b;
  }
  marker_ = new QLabel(panel);
  marker_->setGeometry(8, 12, 3, 38);
  marker_->setStyleSheet(QStringLiteral("background:%1").arg(css(kAccent)));
  code_ = new QLabel(panel);
  code_->setObjectName(QStringLiteral("payCode"));
  code_->setAlignment(Qt::AlignCenter);
  code_->setStyleSheet(QStringLiteral("background:white;border-radius:4px"));
  auto* hint = makeLabel(panel, QStringLiteral("请使用对应的 App 扫码支付"), uiFont(9), kTextSecondary);
  hint->setGeometry(16, 300, 250, 22);
  // The square is 184 on each side, the size render() asks of qrPicture(), so the code is shown
  // unscaled. A change here needs the same change there.
  code_->setGeometry(16 + 41, 112, 184, 184);

  cancel_ = new FlatButton(qs(client::kCancelIdle), this);
  cancel_->setObjectName(QStringLiteral("cancelPayment"));
  cancel_->setGeometry(486, 410, 134, 40);
  connect(cancel_, &QAbstractButton::clicked, this, [this] { shop_.cancelPayment(); });
  confirm_ = new FlatButton(qs(client::kConfirmIdle), this);
  confirm_->setObjectName(QStringLiteral("confirmPayment"));
  confirm_->setVariant(FlatButton::Variant::Primary);
  confirm_->setGeometry(634, 410, 134, 40);
  connect(confirm_, &QAbstractButton::clicked, this, [this] { shop_.confirmPayment(); });
  plainLabels(this);
  redrawOnChange(this, shop_.payment(), [this] { render(); });
  render();
}

void PaymentPage::render() {
  const client::PaymentView v = shop_.payment().get();
  for (std::size_t i = 0; i < values_.size(); ++i) setTextIfChanged(values_[i], v.values[i]);
  setTextIfChanged(amount_, v.amountLine);
  for (std::size_t i = 0; i < 2; ++i) {
    setTextIfChanged(methods_[i], v.methods[i]);
    methods_[i]->setChecked(v.method == static_cast<int>(i) + 1);
    methods_[i]->setVisible(!v.methods[i].empty());
  }
  // The marker moves beside the chosen method: 60 is the second button's top, 12 + 48. Method 0
  // means none is chosen and hides it.
  marker_->move(marker_->x(), v.method == 2 ? 60 : 12);
  marker_->setVisible(v.method != 0);
  // The view can change for many reasons, so the code is encoded and painted again only when its
  // text differs from the one last drawn.
  if (v.codeText != shownCode_) {
    shownCode_ = v.codeText;
    const QImage picture = qrPicture(v.codeText, 184);
    if (picture.isNull()) {
      // The pixmap is cleared before the text is set, because a QLabel holds one kind of content
      // and setPixmap() would erase the text.
      code_->setPixmap({});
      code_->setText(QStringLiteral("二维码加载中"));
    } else {
      code_->setPixmap(QPixmap::fromImage(picture));
    }
  }
  showCaption(cancel_, v.cancelCaption, client::kCancelIdle);
  showCaption(confirm_, v.confirmCaption, client::kConfirmIdle);
}

// The first three tabs show PlanShop's coupons on one shared page. The fourth shows
// AccountRecords' redemptions on another, and PlanShop is not told about it.
CardPackPage::CardPackPage(client::PlanShop& shop, client::AccountRecords& records, QWidget* parent)
    : QWidget(parent), shop_(shop), records_(records) {
  setObjectName(QStringLiteral("cardPackPage"));
  setFixedSize(kAccountPageWidth, kAccountPageHeight);
  static constexpr const char* kTabs[4] = {"未使用的优惠券", "已使用的优惠券", "已过期的优惠券", "福利兑换记录"};
  for (int k = 0; k < 4; ++k) {
    auto* b = new FlatButton(QString::fromUtf8(kTabs[k]), this);
    b->setObjectName(QStringLiteral("packTab%1").arg(k + 1));
    b->setVariant(FlatButton::Variant::Ghost);
    b->setCheckable(true);
    b->setGeometry(32 + k * 150, 12, 140, 36);
    connect(b, &QAbstractButton::clicked, this, [this, k] {
      // Set before render(), which keeps a local value of 4 and otherwise takes the shop's sub
      // page. Without this line a click on a coupon tab could not leave the redemption tab.
      localSub_ = k + 1;
      if (k < 3) shop_.selectSubPage(k + 1);
      else records_.requestRedemption();
      render();
    });
    tabs_[static_cast<std::size_t>(k)] = b;
  }
  underline_ = new QWidget(this);
  underline_->setStyleSheet(QStringLiteral("background:%1").arg(css(kAccent)));
  underline_->setGeometry(52, 50, 100, 2);

  stack_ = new QStackedWidget(this);
  stack_->setGeometry(0, 60, kAccountPageWidth, kAccountPageHeight - 60);
  auto* coupons = new QWidget(stack_);
  // Two by two: i = 3 is column 1, row 1, and lands at (406, 216).
  for (int i = 0; i < 4; ++i) {
    auto* frame = new QWidget(coupons);
    frame->setObjectName(QStringLiteral("couponCard%1").arg(i + 1));
    frame->setGeometry(32 + (i % 2) * 374, 16 + (i / 2) * 200, 362, 186);
    // The first arg() fills the lowest marker, %1, and the second call fills %2 and %3. The name
    // selector limits the border to the frame, so the labels inside do not get one of their own.
    frame->setStyleSheet(QStringLiteral("#couponCard%1{background:%2;border:1px solid %3;border-radius:6px}")
                             .arg(i + 1)
                             .arg(css(kPanelBg), css(kFrame)));
    Card& c = cards_[static_cast<std::size_t>(i)];
    c.frame = frame;
    const int tops[4] = {14, 46, 96, 126};
    const QFont fonts[4] = {uiFont(9), uiFont(12, true), uiFont(9), uiFont(9)};
    const QColor colours[4] = {kTextSecondary, kAccent, kTextPrimary, kTextSecondary};
    for (int l = 0; l < 4; ++l) {
      auto* label = makeElided(frame, fonts[l], colours[l]);
      label->setGeometry(16, tops[l], 290, 28);
      c.lines[static_cast<std::size_t>(l)] = label;
    }
    auto* stamp = makeLabel(frame, QString(), uiFont(12, true), kFrame);
    stamp->setAlignment(Qt::AlignCenter);
    stamp->setGeometry(312, 40, 40, 110);
    c.lines[4] = stamp;
  }
  previous_ = new FlatButton(QStringLiteral("上一页"), coupons);
  previous_->setObjectName(QStringLiteral("packPrevious"));
  previous_->setGeometry(260, 430, 80, 32);
  pageLabel_ = makeLabel(coupons, QStringLiteral("1 / 1"), figureFont(10), kTextSecondary);
  pageLabel_->setObjectName(QStringLiteral("packPageLabel"));
  pageLabel_->setAlignment(Qt::AlignCenter);
  pageLabel_->setGeometry(346, 430, 108, 32);
  next_ = new FlatButton(QStringLiteral("下一页"), coupons);
  next_->setObjectName(QStringLiteral("packNext"));
  next_->setGeometry(460, 430, 80, 32);
  // The flag is the direction: true turns back, false turns forward.
  connect(previous_, &QAbstractButton::clicked, this, [this] { shop_.turnPage(true); });
  connect(next_, &QAbstractButton::clicked, this, [this] { shop_.turnPage(false); });
  status_ = makeLabel(coupons, QStringLiteral("获取中"), uiFont(11), kTextSecondary);
  status_->setObjectName(QStringLiteral("packStatus"));
  status_->setAlignment(Qt::AlignCenter);
  status_->setAutoFillBackground(true);
  status_->setStyleSheet(QStringLiteral("background:%1;color:%2").arg(css(kWindowBg), css(kTextSecondary)));
  // Covers the four cards but ends at 420, so the page buttons at 430 stay in reach.
  status_->setGeometry(0, 0, kAccountPageWidth, 420);
  // Added first and so index 0 of the stack, with redemption as index 1; render() selects them by
  // these numbers.
  stack_->addWidget(coupons);

  auto* redemption = new QWidget(stack_);
  code_ = new EditBox(qs(client::kCodePlaceholder), redemption);
  code_->setObjectName(QStringLiteral("codeBox"));
  code_->setGeometry(32, 12, 420, 36);
  // textEdited is sent for the user's typing but not for setText(), so text the program puts in
  // the box is not reported as a code.
  connect(code_, &QLineEdit::textEdited, this, [this](const QString& t) { records_.setCode(t.toStdString()); });
  redeem_ = new FlatButton(qs(client::kRedeemIdle), redemption);
  redeem_->setObjectName(QStringLiteral("redeem"));
  redeem_->setVariant(FlatButton::Variant::Primary);
  redeem_->setGeometry(464, 12, 110, 36);
  connect(redeem_, &QAbstractButton::clicked, this, [this] {
    // The text is handed over once more so that redeem() works on what the box holds at the click,
    // even if it got there without typing.
    records_.setCode(code_->text().toStdString());
    records_.redeem();
  });
  list_ = makeRecordList(redemption, {QStringLiteral("兑换时间"), QStringLiteral("兑换码"), QStringLiteral("兑换奖励")},
                         {200, 260});
  list_->setObjectName(QStringLiteral("redemptionList"));
  list_->setGeometry(32, 60, kAccountPageWidth - 64, 420);
  auto* note = makeLabel(redemption, qs(client::kRedemptionNote), uiFont(9), kTextSecondary);
  note->setGeometry(32, 490, 400, 24);
  redemptionStatus_ = makeLabel(redemption, QStringLiteral("获取中"), uiFont(11), kTextSecondary);
  redemptionStatus_->setObjectName(QStringLiteral("redemptionStatus"));
  redemptionStatus_->setAlignment(Qt::AlignCenter);
  redemptionStatus_->setGeometry(32, 120, kAccountPageWidth - 64, 200);
  stack_->addWidget(redemption);
  plainLabels(this);
  // Both sources lead to the same render(), which draws both stack pages whichever is in front, so
  // a tab is up to date when it is opened.
  redrawOnChange(this, shop_.cardPack(), [this] { render(); });
  redrawOnChange(this, records_.view(), [this] { render(); });
  render();
}

// Only tab 4 is known locally. For the others the shop is asked directly, so the answer is current
// even if render() has not run since a change.
int CardPackPage::subPage() const { return localSub_ == 4 ? 4 : shop_.cardPack().get().subPage; }

QLabel* CardPackPage::cardText(int i, int line) const {
  return cards_[static_cast<std::size_t>(i)].lines[static_cast<std::size_t>(line)];
}

void CardPackPage::render() {
  const client::CardPackView v = shop_.cardPack().get();
  // The shop may change its sub page by itself and the tabs then follow, but not while the user is
  // on the redemption tab.
  if (localSub_ != 4) localSub_ = v.subPage;
  const int k = localSub_;
  for (int i = 0; i < 4; ++i) tabs_[static_cast<std::size_t>(i)]->setChecked(i + 1 == k);
  // The underline is 100 wide under a tab of 140, so an offset of 20 centres it; tab 3 at x 332
  // puts it at 352. The index needs k to be 1 to 4.
  underline_->move(tabs_[static_cast<std::size_t>(k - 1)]->x() + 20, underline_->y());
  stack_->setCurrentIndex(k == 4 ? 1 : 0);
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    const client::CouponCard& c = v.cards[i];
    setTextIfChanged(cards_[i].lines[0], c.heading);
    setTextIfChanged(cards_[i].lines[1], c.caption);
    setTextIfChanged(cards_[i].lines[2], c.use);
    setTextIfChanged(cards_[i].lines[3], c.origin);
    setTextIfChanged(cards_[i].lines[4], c.stamp);
    cards_[i].frame->setVisible(c.shown);
  }
  // Uses the shop's sub page and not k, which can be 4 while only the three coupon tabs have a
  // page label. The clamp keeps the index at 0 to 2 for any value.
  setTextIfChanged(pageLabel_, v.pageLabels[static_cast<std::size_t>(std::clamp(v.subPage, 1, 3) - 1)]);
  setTextIfChanged(status_, v.status);
  status_->setVisible(v.statusShown);
  if (v.statusShown) status_->raise();

  const client::RecordsView r = records_.view().get();
  fillRecordList(list_, r.redemption.rows);
  setTextIfChanged(redemptionStatus_, r.redemption.status);
  redemptionStatus_->setVisible(r.redemption.statusShown);
  // The box is emptied only when the records ask for it, it still holds something else and the
  // user is not in it, so a redraw cannot wipe a code being typed.
  if (r.codePlaceholder && !code_->holdsPlaceholder() && !code_->hasFocus()) code_->resetToPlaceholder();
  showCaption(redeem_, r.redeemCaption, client::kRedeemIdle);
}

}  // namespace kx::ui
