#pragma once
/// The plan shop's pages of the personal-information window: the shop (page 1), the payment page
/// (page 5) and the card pack (page 3, its fourth sub-page the redemption records). Each draws
/// the client model's view and forwards clicks to it; the window that hosts them places them.
#include "ui/rooms/room_widgets.h"

#include <QImage>
#include <QWidget>

#include <array>
#include <string>

class QLabel;
class QPlainTextEdit;
class QStackedWidget;
class QTreeWidget;

namespace kx::client {
class PlanShop;
class AccountRecords;
}  // namespace kx::client

namespace kx::ui {

class EditBox;
class FlatButton;

/// Size of every page of this slice: the content area of the personal-information window.
inline constexpr int kAccountPageWidth = 800, kAccountPageHeight = 600;

/// 其他程序集.二维码生成: the text as a QR picture `size` pixels square (dark on white, a quiet
/// zone of two modules); a null image for an empty text.
QImage qrPicture(const std::string& text, int size);

class ShopPage : public QWidget {
  Q_OBJECT
public:
  explicit ShopPage(client::PlanShop& shop, QWidget* parent = nullptr);
  void render();

  QLabel* status() const { return status_; }
  ChoiceCard* productCard(int i) const { return cards_[static_cast<std::size_t>(i)]; }
  ChoiceCard* optionCard(int i) const { return options_[static_cast<std::size_t>(i)]; }
  QLabel* optionPrice(int i) const { return prices_[static_cast<std::size_t>(i)]; }
  QPlainTextEdit* description() const { return text_; }
  QLabel* discountLine() const { return discount_; }
  FlatButton* couponLine() const { return coupon_; }
  FlatButton* cancelStacking() const { return unstack_; }
  QLabel* estimate() const { return estimate_; }
  FlatButton* orderButton() const { return order_; }
  FlatButton* refreshButton() const { return refresh_; }

private:
  client::PlanShop& shop_;
  QLabel *status_, *discount_, *estimate_;
  std::array<ChoiceCard*, 8> cards_{};
  std::array<ChoiceCard*, 5> options_{};
  std::array<QLabel*, 5> prices_{};
  QPlainTextEdit* text_;
  FlatButton *coupon_, *unstack_, *order_, *refresh_;
};

class PaymentPage : public QWidget {
  Q_OBJECT
public:
  explicit PaymentPage(client::PlanShop& shop, QWidget* parent = nullptr);
  void render();

  QLabel* value(int i) const { return values_[static_cast<std::size_t>(i)]; }
  QLabel* amountLine() const { return amount_; }
  FlatButton* methodButton(int i) const { return methods_[static_cast<std::size_t>(i)]; }
  QLabel* code() const { return code_; }
  /// The text the picture was drawn from: the payment link of the chosen method.
  const std::string& codeText() const { return shownCode_; }
  FlatButton* cancelButton() const { return cancel_; }
  FlatButton* confirmButton() const { return confirm_; }

private:
  client::PlanShop& shop_;
  std::array<QLabel*, 10> values_{};
  QLabel *amount_, *code_, *marker_;
  std::array<FlatButton*, 2> methods_{};
  FlatButton *cancel_, *confirm_;
  std::string shownCode_;
};

class CardPackPage : public QWidget {
  Q_OBJECT
public:
  CardPackPage(client::PlanShop& shop, client::AccountRecords& records, QWidget* parent = nullptr);
  void render();

  FlatButton* subPageButton(int k) const { return tabs_[static_cast<std::size_t>(k - 1)]; }
  QLabel* status() const { return status_; }
  QLabel* cardText(int i, int line) const;
  QLabel* pageLabel() const { return pageLabel_; }
  FlatButton* previousButton() const { return previous_; }
  FlatButton* nextButton() const { return next_; }
  QTreeWidget* redemptionList() const { return list_; }
  EditBox* codeBox() const { return code_; }
  FlatButton* redeemButton() const { return redeem_; }
  int subPage() const;

private:
  client::PlanShop& shop_;
  client::AccountRecords& records_;
  std::array<FlatButton*, 4> tabs_{};
  QWidget* underline_;
  QStackedWidget* stack_;
  QLabel *status_, *pageLabel_, *redemptionStatus_;
  struct Card {
    QWidget* frame;
    std::array<QLabel*, 5> lines;  // heading, caption, use, origin, stamp
  };
  std::array<Card, 4> cards_{};
  FlatButton *previous_, *next_, *redeem_;
  QTreeWidget* list_;
  EditBox* code_;
  int localSub_ = 1;
};

}  // namespace kx::ui
