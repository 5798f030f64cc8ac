#pragma once
/// 窗口程序集_登录窗口: login, registration, password and e-mail changes and the device chooser
/// row, one page per mode. It draws LoginFlow's LoginView and forwards every click to LoginFlow;
/// captions, pages and the countdown live there.
#include "client/app/choice_popup_model.h"
#include "client/login/login_flow.h"
#include "ui/common/frameless_window.h"

#include <QAbstractButton>

#include <array>
#include <memory>

class QLabel;
class QStackedWidget;
class QTimer;

namespace kx::client {
class IdentityFlow;
}

namespace kx::ui {

class EditBox;
class FaceCheckPage;
class IdentityFormPage;

/// The show-password picture beside a password box: an open eye while the text shows.
class EyeToggle : public QAbstractButton {
  Q_OBJECT
public:
  explicit EyeToggle(QWidget* parent = nullptr);

protected:
  void paintEvent(QPaintEvent* e) override;
};

class LoginWindow : public FramelessWindow {
  Q_OBJECT
public:
  static constexpr int kWidth = 430, kHeight = 750;

  LoginWindow(client::LoginFlow& flow, client::ChoicePopupModel& popup, QWidget* parent = nullptr);

  /// 窗口程序集_登录窗口.改变模式: shows the window on a page (one of LoginPage).
  void changeMode(int page);

  /// Puts the identity form and the face-check step on pages 5 and 6.
  void bindIdentity(client::IdentityFlow& identity);
  IdentityFormPage* identityForm() const { return identityForm_; }
  FaceCheckPage* faceCheck() const { return faceCheck_; }

  /// The 1000 ms timer of the code countdown; public so a test can be the clock.
  void codeTimerTick();
  bool codeTimerActive() const;

  void render();

  // What tests click and read.
  QLabel* titleLabel() const { return title_; }
  QStackedWidget* pages() const { return pages_; }
  EditBox* accountBox() const { return account_; }
  EditBox* passwordBox() const { return password_; }
  FlatButton* loginButton() const { return loginButton_; }
  FlatButton* registerButton() const { return registerButton_; }
  FlatButton* changePasswordButton() const { return changePasswordButton_; }
  FlatButton* verifyButton() const { return verifyButton_; }
  FlatButton* changeEmailButton() const { return changeEmailButton_; }
  /// The change-e-mail page's current address (read-only).
  EditBox* boundEmailBox() const { return boundEmail_; }
  /// register 超级按钮4, change password 超级按钮7, verify 超级按钮11, old e-mail 超级按钮13,
  /// new e-mail 超级按钮14.
  const std::array<FlatButton*, 5>& codeButtons() const { return codeButtons_; }
  FlatButton* deviceChooser() const { return deviceChooser_; }
  /// "▲" while the chooser's popup is open, else "▼".
  QLabel* deviceArrow() const { return deviceArrow_; }
  QWidget* deviceRow() const { return deviceRow_; }
  FlatButton* forgotLink() const { return forgotLink_; }
  FlatButton* registerLink() const { return registerLink_; }
  EditBox* registerBox(int i) const { return registerBoxes_[i]; }

private:
  QWidget* makeLoginPage();
  QWidget* makeRegisterPage();
  QWidget* makeChangePasswordPage();
  QWidget* makeVerifyPage();
  QWidget* makeChangeEmailPage();
  QWidget* makeIdentityPage(const QString& heading, const QString& note);
  FlatButton* makeCodeButton(QWidget* page, int index, int y);
  EditBox* makePasswordBox(QWidget* page, const QString& placeholder, int y);
  FlatButton* makeLink(QWidget* page, const QString& text, int page_);
  void syncFields();
  void pressCode(int index);

  client::LoginFlow& flow_;
  client::ChoicePopupModel& popup_;
  QLabel* title_;
  QStackedWidget* pages_;
  QTimer* codeTimer_;

  EditBox *account_, *password_;
  FlatButton* loginButton_;
  QWidget* deviceRow_;
  FlatButton* deviceChooser_;
  QLabel *deviceArrow_, *idTypeArrow_ = nullptr;
  FlatButton *forgotLink_, *registerLink_;
  std::array<EditBox*, 4> registerBoxes_{};  // name, password, e-mail, code
  FlatButton* registerButton_;
  EditBox *resetName_, *resetPassword_, *resetCode_;
  FlatButton* changePasswordButton_;
  EditBox *verifyEmail_, *verifyCode_;
  FlatButton* verifyButton_;
  EditBox *boundEmail_, *oldCode_, *newEmail_, *newCode_;
  FlatButton* changeEmailButton_;
  FlatButton* idType_ = nullptr;
  std::array<FlatButton*, 5> codeButtons_{};
  IdentityFormPage* identityForm_ = nullptr;
  FaceCheckPage* faceCheck_ = nullptr;

  client::LoginView shown_;
  bool firstRender_ = true;
  // Shared with the state observer, which may outlive the window.
};

}  // namespace kx::ui
