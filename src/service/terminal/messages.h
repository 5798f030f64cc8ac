#pragma once
// Site messages (站内信): notices an admin publishes to one account or to all, each account's
// read state, and how many accounts read a message. get_msg_info and get_msg_content.
#include "service/db/store.h"
#include "service/terminal/accounts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx::service {

struct SiteMessage {
  std::int64_t id = 0;
  std::string title, content, publishTime;
  bool highlight = false;
  std::optional<std::int64_t> to;  ///< the one account it is for; none = every account
};

/// The site message tables; created on first use, so the admin command and the service can
/// each open them on their own.
class MessageStore {
public:
  static constexpr std::size_t kMaxTitleBytes = 300;
  static constexpr std::size_t kMaxContentBytes = 64 * 1024;
  /// The newest messages a list carries; older ones stay readable by id.
  static constexpr int kListLimit = 200;

  explicit MessageStore(db::Database& db);

  /// Publishes now; the new id.
  std::int64_t add(const std::string& title, const std::string& content, bool highlight,
                   std::optional<std::int64_t> to);
  /// What the account may see, newest first.
  std::vector<SiteMessage> visibleTo(std::int64_t accountId, int limit = kListLimit);
  /// The message when the account may see it.
  std::optional<SiteMessage> get(std::int64_t accountId, std::int64_t messageId);
  /// Of these messages, the ones the account has read.
  std::vector<std::int64_t> readBy(std::int64_t accountId, const std::vector<SiteMessage>& among);
  void markRead(std::int64_t accountId, std::int64_t messageId);
  std::int64_t readCount(std::int64_t messageId);

private:
  db::Database& db_;
};

class MessageService {
public:
  explicit MessageService(db::Store& store);

  static bool handles(const std::string& type);
  /// One request of a logged-in account; type is without the auto marker.
  Outcome handle(const std::string& type, const Json& request, RequestContext& ctx);

private:
  Outcome list(RequestContext& ctx);
  Outcome content(const Json& request, RequestContext& ctx);

  MessageStore messages_;
};

}  // namespace kx::service
