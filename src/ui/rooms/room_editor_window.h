/*
 * Builds its cards, fields and choosers through the make functions and fills them again in
 * render(). A choice group is a vector of cards: makeCards is given the RoomEditor method that
 * receives a choice, and renderCards is given the chosen value to mark. The editor and the popup
 * model are held by reference and shared with whoever creates the window. The accessors hand out
 * the live widgets themselves, so a click through one acts like a user's click.
 */
#pragma once
/// 窗口程序集_创建房间窗口: the room editor "Kavrix 端口映射 - 编辑房间" (1000 × 670): the template
/// page of quick mode and the settings page with its six sections. It draws RoomEditor's view
/// and forwards every click and edit to it; captions, choices and hints live there.
#include "client/app/choice_popup_model.h"
#include "ui/rooms/client_rooms.h"
#include "ui/common/frameless_window.h"

#include <QAbstractButton>
#include <QPixmap>
#include <QPointer>

#include <array>
#include <vector>

class QLabel;
class QStackedWidget;

namespace kx::ui {

// Names are enough here because the header holds these as pointers. Code that uses the cards, day
// boxes or elided labels it gets from the accessors also needs room_widgets.h, which defines them.
class ChoiceCard;
class DayBox;
class EditBox;
class ElidedLabel;

/// A template card of quick mode: its picture, or its caption while there is none.
class TemplateCard : public QAbstractButton {
  Q_OBJECT
public:
  explicit TemplateCard(QWidget* parent = nullptr);
  /// RGB(255, 206, 102) while selected, RGB(35, 37, 44) otherwise.
  void setSelected(bool selected);
  QColor frameColour() const;
  void setPicture(const QString& path);
  // Judged by the pixmap and not by path_, so a path that gave no image still counts as no
  // picture.
  bool hasPicture() const { return !picture_.isNull(); }
  void setCaption(const QString& caption);
  QString caption() const { return caption_; }
  void setName(const QString& name);

protected:
  void paintEvent(QPaintEvent* e) override;

private:
  QPixmap picture_;
  QString path_, caption_, name_;
  // A flag of its own beside the checked state that QAbstractButton already has; setSelected() is
  // the way to change it.
  bool selected_ = false;
};

class RoomEditorWindow : public FramelessWindow {
  Q_OBJECT
public:
  static constexpr int kWidth = 1000, kHeight = 670;

  // Both models are kept as references, so they must outlive the window.
  RoomEditorWindow(client::RoomEditor& editor, client::ChoicePopupModel& popup, QWidget* parent = nullptr);

  /// The window it opens centred on.
  void setCentreOn(QWidget* w) { centreOn_ = w; }
  void render();

  // What tests click and read.
  QStackedWidget* pages() const { return pages_; }
  QStackedWidget* sections() const { return sections_; }
  FlatButton* sectionButton(int section) const;
  QWidget* sectionUnderline() const { return underline_; }
  // The group accessors return const references: the list cannot be changed through them and is
  // valid as long as the window lives, but the cards in it can be clicked.
  const std::vector<ChoiceCard*>& protocolCards() const { return protocol_; }
  const std::vector<ChoiceCard*>& modeCards() const { return mode_; }
  const std::vector<ChoiceCard*>& typeCards() const { return type_; }
  const std::vector<ChoiceCard*>& bandwidthCards() const { return bandwidth_; }
  const std::vector<ChoiceCard*>& visibilityCards() const { return visibility_; }
  const std::vector<ChoiceCard*>& webAuthCards() const { return webAuth_; }
  const std::vector<ChoiceCard*>& firewallCards() const { return firewall_; }
  const std::vector<ChoiceCard*>& encryptionCards() const { return encryption_; }
  const std::vector<ChoiceCard*>& proxyCards() const { return proxy_; }
  // Days count from 1 while the array counts from 0: day 7 reads days_[6], and 0 or 8 gives null
  // instead of reading past the array.
  DayBox* dayBox(int day) const { return day >= 1 && day <= 7 ? days_[day - 1] : nullptr; }
  EditBox* nameBox() const { return name_; }
  EditBox* lanIpBox() const { return lanIp_; }
  EditBox* lanPortBox() const { return lanPort_; }
  EditBox* publicPortBox() const { return publicPort_; }
  EditBox* passwordBox() const { return password_; }
  EditBox* timeoutBox() const { return timeout_; }
  EditBox* timeRangesBox() const { return timeRanges_; }
  QLabel* publicPortLabel() const { return publicPortLabel_; }
  ElidedLabel* publicPortHint() const { return publicPortHint_; }
  ElidedLabel* customDomainHint() const { return customDomainHint_; }
  QLabel* serverIdLine() const { return serverIdLine_; }
  FlatButton* serverField() const { return serverField_; }
  FlatButton* deviceField() const { return deviceField_; }
  FlatButton* saveButton() const { return save_; }
  FlatButton* cancelButton() const { return cancel_; }
  FlatButton* lanCheckButton() const { return lanCheck_; }
  FlatButton* pickerButton() const { return picker_; }
  QLabel* roomIdLabel() const { return roomId_; }
  // Slots count from 1 as well: slot 3 reads slots_[2], and slot 0 or 4 gives null.
  TemplateCard* templateCard(int slot) const { return slot >= 1 && slot <= 3 ? slots_[slot - 1] : nullptr; }
  QLabel* templateHeading() const { return templateHeading_; }
  QLabel* templateStatus() const { return templateStatus_; }
  FlatButton* templatePageLabel() const { return templatePage_; }
  FlatButton* templateButton() const { return templateButton_; }
  FlatButton* quickSwitchButton() const { return quickSwitch_; }

signals:
  /// "选择本机进程": the process picker for the editor's protocol.
  void pickProcessClicked(const QString& protocol);

private:
  QWidget* makeTemplatePage();
  QWidget* makeSettingsPage();
  // There are seven section builders but six entries in sectionButtons_, so do not take a
  // builder's place in this list as its section index.
  QWidget* makeBasicSection();
  QWidget* makePublicSection();
  QWidget* makeBandwidthSection();
  QWidget* makeRoomSection();
  QWidget* makeAdvancedSection();
  QWidget* makeDeviceSection();
  QWidget* makeCompressionSection();
  // N is deduced from the option array, so groups of different sizes share one builder. The member
  // pointer lets each group name its own RoomEditor method, as long as that method takes the
  // choice as a string.
  template <std::size_t N>
  std::vector<ChoiceCard*> makeCards(QWidget* section, const std::array<client::ChoiceOption, N>& options, int y,
                                     int width, void (client::RoomEditor::*choose)(const std::string&));
  EditBox* makeField(QWidget* section, client::EditorField field, int x, int y, int width,
                     const QString& placeholder = {});
  // Yields two widgets in one call: the button as the result and its arrow label through the
  // pointer, matching the pairs serverField_ with serverArrow_ and deviceField_ with deviceArrow_.
  FlatButton* makeChooser(QWidget* section, int y, QLabel** arrow);
  void renderCards(const std::vector<ChoiceCard*>& cards, const std::string& chosen) const;
  void followField(EditBox* box, const std::string& value, const std::string& shown);
  void placeUnderline(int section);
  QPoint belowRightAligned(QWidget* field, int popupWidth) const;

  client::RoomEditor& editor_;
  client::ChoicePopupModel& popup_;
  // Turns null by itself when that widget is destroyed, so test it before use; this window may
  // outlive the one it is centred on.
  QPointer<QWidget> centreOn_;
  QStackedWidget *pages_, *sections_ = nullptr;
  std::array<FlatButton*, 6> sectionButtons_{};
  QWidget* underline_ = nullptr;

  // compression_ and p2pRelay_ have no accessor above, unlike the other groups.
  std::vector<ChoiceCard*> protocol_, mode_, type_, bandwidth_, visibility_, webAuth_, firewall_, encryption_,
      compression_, proxy_, p2pRelay_;
  std::array<DayBox*, 7> days_{};
  // Null until the builder that makes the field has run, so a builder must not use a field that a
  // later one creates.
  EditBox *name_ = nullptr, *lanIp_ = nullptr, *lanPort_ = nullptr, *publicPort_ = nullptr, *spare_ = nullptr,
          *password_ = nullptr, *timeout_ = nullptr, *timeRanges_ = nullptr;
  QLabel* publicPortLabel_ = nullptr;
  ElidedLabel *publicPortHint_ = nullptr, *customDomainHint_ = nullptr;
  QLabel* serverIdLine_ = nullptr;
  FlatButton *serverField_ = nullptr, *deviceField_ = nullptr;
  QLabel *serverArrow_ = nullptr, *deviceArrow_ = nullptr;
  FlatButton *lanCheck_ = nullptr, *picker_ = nullptr, *save_ = nullptr, *cancel_ = nullptr;
  std::array<QLabel*, 3> bandwidthNotes_{};
  QLabel* roomId_ = nullptr;

  std::array<TemplateCard*, 3> slots_{};
  QLabel *templateHeading_ = nullptr, *templateStatus_ = nullptr;
  FlatButton *templatePage_ = nullptr, *templateButton_ = nullptr, *quickSwitch_ = nullptr;

  // A copy and not a reference, so it keeps its values when the editor's view moves on.
  client::RoomEditorView shown_;
  // shown_ starts as a default view, which by itself looks the same as one that was really drawn;
  // this flag tells the two apart.
  bool firstRender_ = true;
};

}  // namespace kx::ui
