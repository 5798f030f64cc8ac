/*
 * Turns each page signal into one call on the flow or the room-log window. The lambdas keep
 * references, so the flow must outlive the page's connections. Call it once per page, since a
 * second call would make every click act twice.
 */
#include "client/p2p/join_flow.h"
#include "ui/p2p/join_binding.h"
#include "ui/p2p/join_page.h"
#include "ui/rooms/more_info_window.h"

namespace kx::ui {

void connectJoinPage(JoinPage& page, client::JoinFlow& flow, MoreInfoWindow& moreInfo) {
  QObject::connect(&page, &JoinPage::joinClicked, &page,
                   [&flow](const QString& roomNumber) { flow.join(roomNumber.toStdString()); });
  QObject::connect(&page, &JoinPage::modeClicked, &page, [&flow](int mode) { flow.setMode(mode); });
  QObject::connect(&page, &JoinPage::differenceClicked, &page, [&flow] { flow.showModeDifference(); });
  QObject::connect(&page, &JoinPage::leaveClicked, &page, [&flow] { flow.leave(); });
  QObject::connect(&page, &JoinPage::copyRoomNumberClicked, &page, [&flow] { flow.copyRoomNumber(); });
  QObject::connect(&page, &JoinPage::copyLocalAddressClicked, &page, [&flow] { flow.copyLocalAddress(); });
  // With moreInfo as context, this connection also ends when that window is destroyed.
  QObject::connect(&page, &JoinPage::roomLogClicked, &moreInfo, [&moreInfo] { moreInfo.openRoomLog(); });
}

}  // namespace kx::ui
