#pragma once
// The visit's states → the join page and the room-log page, and their clicks → JoinFlow.
// Observers fire on worker threads; each render is queued to the UI thread.
#include "client/app/state.h"
#include "client/p2p/join_view.h"

#include <functional>
#include <string>

namespace kx::client {
class JoinFlow;
}

namespace kx::ui {

class JoinPage;
class MoreInfoWindow;

/// Follows the join view from now on (and draws it once).
void bindJoinPage(JoinPage& page, client::StateCell<client::JoinView>& view);

/// Clicks of the join page go to the flow; "房间日志" opens the room-log page of moreInfo.
void connectJoinPage(JoinPage& page, client::JoinFlow& flow, MoreInfoWindow& moreInfo);

}  // namespace kx::ui
