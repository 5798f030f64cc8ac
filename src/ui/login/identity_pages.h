#pragma once
/// Pages 5 and 6 of the login window: the identity form (name, document number and type, the
/// remaining attempts) and the face-check step (the QR code to scan, its lines, done and give
/// up). They draw IdentityFlow's view and forward clicks to it.
#include "client/account/identity_flow.h"
#include "client/app/choice_popup_model.h"

#include <QWidget>

class QLabel;

namespace kx::ui {

class EditBox;
class FlatButton;

class IdentityFormPage : public QWidget {
  Q_OBJECT
public:
  IdentityFormPage(client::IdentityFlow& identity, client::ChoicePopupModel& popup, QWidget* parent = nullptr);
  void render();

  EditBox* nameBox() const { return name_; }
  EditBox* numberBox() const { return number_; }
  FlatButton* typeField() const { return type_; }
  QLabel* typeArrow() const { return arrow_; }
  QLabel* attemptsLine() const { return attempts_; }
  FlatButton* submitButton() const { return submit_; }

private:
  client::IdentityFlow& identity_;
  EditBox *name_, *number_;
  FlatButton *type_, *submit_;
  QLabel *arrow_, *attempts_;
  client::IdentityView shown_;
  bool first_ = true;
};

class FaceCheckPage : public QWidget {
  Q_OBJECT
public:
  static constexpr int kQrSize = 210;
  explicit FaceCheckPage(client::IdentityFlow& identity, QWidget* parent = nullptr);
  void render();

  QLabel* qrPicture() const { return qr_; }
  /// The text the picture encodes now; empty while it shows the placeholder.
  const std::string& qrText() const { return qrText_; }
  FlatButton* refreshButton() const { return refresh_; }
  QLabel* line(int i) const { return lines_[i]; }  ///< number, name, document number, expiry
  FlatButton* doneButton() const { return done_; }
  FlatButton* giveUpButton() const { return giveUp_; }

private:
  client::IdentityFlow& identity_;
  QLabel* qr_;
  std::string qrText_;
  FlatButton *refresh_, *done_, *giveUp_;
  QLabel* lines_[4];
};

}  // namespace kx::ui
