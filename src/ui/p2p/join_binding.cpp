/*
 * Registers for changes before the first direct render, so a change arriving in between still
 * causes a redraw.
 */
#include "ui/p2p/join_binding.h"

#include "ui/common/redraw.h"
#include "ui/p2p/join_page.h"

namespace kx::ui {

void bindJoinPage(JoinPage& page, client::StateCell<client::JoinView>& view) {
  redrawOnChange(&page, view, [&page, &view] { page.render(view.get()); });
  page.render(view.get());
}

}  // namespace kx::ui
