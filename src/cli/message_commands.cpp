/*
 * Lists the account's site messages or prints one of them, turning replies that arrive later into
 * blocking steps. Before each request a reply counter is read from the shared view, and waitFor
 * then blocks until that counter has grown, so an earlier reply is not taken for the new one. Both
 * forms fetch the list first; reading by ID also uses it to fill in the message card.
 */
#include "message_commands.h"

#include "core/json/json.h"

#include <chrono>

namespace kx::cli {

namespace {

using namespace std::chrono_literals;
using client::SiteMessagesView;
constexpr auto kReplyLimit = 15s;

// A false result prints the timeout line unless the app is closing, so a wait ended by shutdown
// stays quiet.
bool waitFor(client::ClientApp& app, const std::function<bool(const SiteMessagesView&)>& pred, CliUi& ui) {
  if (app.messages().view().waitFor(pred, kReplyLimit, app.context().closing())) return true;
  if (!app.context().isClosing()) ui.line("等待服务器回复超时");
  return false;
}

}  // namespace

bool messagesArgsValid(const std::vector<std::string>& args) {
  // runMessages reads args[1] whenever args is not empty, so it relies on this check having
  // passed.
  return args.empty() || (args.size() == 2 && args[0] == "read" && !args[1].empty());
}

int runMessages(client::ClientApp& app, CliUi& ui, const std::vector<std::string>& args) {
  auto& messages = app.messages();
  const std::uint64_t lists = messages.view().get().listReplies;
  if (!messages.request()) return 1;
  if (!waitFor(app, [&](const SiteMessagesView& v) { return v.listReplies > lists; }, ui)) return 1;
  const SiteMessagesView listed = messages.view().get();
  // A reply alone is not success: an empty count line is treated as failure and the status is
  // printed instead.
  if (listed.countLine.empty()) {
    ui.line(listed.status);
    return 1;
  }
  const auto records = json::splitRecords(messages.listText());
  const std::string readIds = messages.readIds();

  if (args.empty()) {
    ui.line("站内信" + listed.countLine);
    for (const auto& m : records) {
      const std::string id = json::str(m, "message_id");
      ui.data(id + "\t" + json::str(m, "publish_time") + "\t" +
              (client::messageIdRead(readIds, id) ? "已读" : "未读") + "\t" +
              (json::str(m, "is_red") == "true" ? "【重要】" : "") + json::str(m, "title"));
    }
    return 0;
  }

  // An ID absent from the list is still requested, with title and time left empty.
  client::MessageCard card{args[1], {}, {}};
  for (const auto& m : records)
    if (json::str(m, "message_id") == card.id) {
      card.title = json::str(m, "title");
      card.time = json::str(m, "publish_time");
    }
  const std::uint64_t contents = messages.view().get().contentReplies;
  if (!messages.openMessage(card)) return 1;
  if (!waitFor(app, [&](const SiteMessagesView& v) { return v.contentReplies > contents; }, ui)) return 1;
  const SiteMessagesView v = messages.view().get();
  if (v.viewStatusShown) {
    ui.line(v.viewStatus);
    return 1;
  }
  ui.data(v.viewTitle);
  ui.data(v.viewTime);
  ui.data(v.viewReadCount);
  ui.data("");
  ui.data(v.viewContent);
  return 0;
}

}  // namespace kx::cli
