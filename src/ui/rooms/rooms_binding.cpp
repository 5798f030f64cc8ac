/*
 * Copies a rooms page view from its state cell into the page's widgets, once when bound and again
 * whenever redrawOnChange runs the callback.
 */
#include "ui/rooms/rooms_binding.h"

#include "ui/common/redraw.h"
#include "ui/common/style.h"
#include "ui/rooms/room_widgets.h"
#include "ui/rooms/rooms_page.h"

namespace kx::ui {

void renderRoomsPage(RoomsPage& page, const client::RoomsPageView& v) {
  page.setQuickCreateCaption(QString::fromStdString(v.quickCreateCaption));
  page.setPageLabel(QString::fromStdString(v.pageLabel));
  page.setDeviceName(QString::fromStdString(v.deviceSelectorText));
  for (int k = 1; k <= RoomsPage::kCards; ++k) {
    const client::RoomCardView& c = v.cards[static_cast<std::size_t>(k - 1)];
    RoomCard* card = page.card(k);
    // A hidden card keeps its old texts; they are rewritten before it is shown again.
    if (c.shown) {
      card->setProtocol(QString::fromStdString(c.protocol), c.nameLeft);
      card->setName(QString::fromStdString(c.name));
      card->setAddress(QString::fromStdString(c.address));
      card->setStatus(QString::fromStdString(c.status));
      card->setRoomId(QString::fromStdString(c.natId));
    }
    card->setFrameColour(c.selected ? style::kAccent : style::kFrame);
    if (card->isHidden() == c.shown) card->setVisible(c.shown);
  }
  // Comes last, because setLoadingShown also settles the empty line from which cards are hidden by
  // then.
  page.setLoadingShown(v.loadingShown);
}

void bindRoomsPage(RoomsPage& page, client::StateCell<client::RoomsPageView>& view) {
  // The callback holds both references, so the cell has to outlive it.
  redrawOnChange(&page, view, [&page, &view] { renderRoomsPage(page, view.get()); });
  renderRoomsPage(page, view.get());
}

}  // namespace kx::ui
