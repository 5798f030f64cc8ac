/*
 * Connects message fetching and opening to the two windows; main, moreInfo and messages are
 * captured by reference and must outlive these connections.
 */
#include "ui/app/messages_binding.h"

#include "client/account/site_messages.h"
#include "ui/app/main_window.h"
#include "ui/app/messages_page.h"
#include "ui/common/redraw.h"
#include "ui/rooms/more_info_window.h"

#include <QTextBrowser>

#include <memory>

namespace kx::ui {

void bindSiteMessages(MainWindow& main, MoreInfoWindow& moreInfo, client::SiteMessages& messages) {
  main.bindMessages(messages);
  QObject::connect(&main, &MainWindow::messagesPageOpened, &main, [&messages] { messages.request(); });
  auto* view = new MessageViewPage(messages);
  const int page = moreInfo.addPage(view);
  // Starting from the current count keeps earlier openings from showing the page now. Later view
  // changes that leave the count equal return early; reopening the same message still raises it.
  auto seen = std::make_shared<std::uint64_t>(messages.view().get().viewOpenings);
  redrawOnChange(&moreInfo, messages.view(), [&moreInfo, &messages, page, seen, view] {
    const std::uint64_t openings = messages.view().get().viewOpenings;
    if (openings == *seen) return;
    *seen = openings;
    moreInfo.openPage(page, view->content());
  });
}

}  // namespace kx::ui
