// Hostile messages on an edge process's control link: a room and a report piece must be judged
// without crashing, a room that reads must travel unchanged, and a report stays within its cap.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/json.h"
#include "service/edge/edge_control.h"

using namespace kx::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = kx::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  if (const auto room = relayRoomFromJson(*message)) {
    const auto again = relayRoomFromJson(relayRoomToJson(*room));
    if (!again || !(*again == *room)) __builtin_trap();
  }
  EdgeReport report;
  readEdgeReportPiece(*message, report, 8);
  readEdgeReportPiece(*message, report, 8);
  if (report.devices.size() > 8 || report.rooms.size() > 8) __builtin_trap();
  return 0;
}
