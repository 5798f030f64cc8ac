#pragma once
// Site messages in the desktop: the list on the main window's message page, fetched whenever
// that page opens, and the message view on the more-information window, shown at each opening.
namespace kx::client {
class SiteMessages;
}

namespace kx::ui {

class MainWindow;
class MoreInfoWindow;

void bindSiteMessages(MainWindow& main, MoreInfoWindow& moreInfo, client::SiteMessages& messages);

}  // namespace kx::ui
