#pragma once
// The client core's room states → the room windows. Observers fire on worker threads; each
// render is queued to the UI thread.
#include "ui/rooms/client_rooms.h"

namespace kx::ui {

class RoomsPage;

/// Draws a rooms page view: captions, cards, frames and labels, each written only when it changes.
void renderRoomsPage(RoomsPage& page, const client::RoomsPageView& v);
/// Follows the view from now on (and draws it once).
void bindRoomsPage(RoomsPage& page, client::StateCell<client::RoomsPageView>& view);

}  // namespace kx::ui
