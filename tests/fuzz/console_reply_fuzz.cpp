// Replies of an edge's console: arbitrary bytes as the whole reply and as its data object, for a
// console that shows the room they name. Whatever arrives, the page holds at most one page of
// rows and a failure always leaves a reason.
#include "client/rooms/console.h"
#include "core/json/json.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

struct Rig {
  kx::client::RoomsEnv env;
  kx::client::RoomStores stores;
  kx::client::ChoicePopupModel popup;
  kx::client::FormModel form;
  kx::client::AccessLists lists{env, popup, form};
  kx::client::Console console{env, stores, popup, lists};

  Rig() { kx::client::completeRoomsEnv(env); }
};

void check(Rig& rig, const std::string& reply) {
  rig.console.view().update([](kx::client::ConsoleView& v) {
    v = kx::client::ConsoleView{};
    v.roomId = "7";
    v.period = "近 5 分钟数据，免费获取";
  });
  rig.console.applyReply(reply);
  const kx::client::ConsoleView v = rig.console.view().get();
  if (v.rows.size() > kx::client::kConsoleRowsPerPage) __builtin_trap();
  if (v.roomId.empty() && (!v.statusShown || v.status.empty())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  const std::string text(reinterpret_cast<const char*>(data), size);
  check(rig, text);
  // The same bytes as the data object of a successful reply.
  kx::json::Json envelope = kx::json::Json::object();
  envelope["result"] = "yes";
  envelope["data"] = text;
  check(rig, kx::json::write(envelope));
  return 0;
}
