/*
 * Keeps site messages and their read marks in the database and answers the two client requests
 * about them. The store holds the SQL; the service turns its rows into replies. A list request
 * fetches the newest visible messages and then the read marks for that range. A content request
 * looks one message up under the same visibility rule, records the read, and returns the text with
 * its reader count. Both need an account id in the request context.
 */
#include "service/terminal/messages.h"

#include <charconv>

namespace kx::service {

using kx::json::str;

namespace {

// A null account_id addresses every account. AUTOINCREMENT never hands out an old id again, so a
// higher id is a later message; the newest-first order and the range in readBy rest on that. The
// composite key allows one read row per message and account.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS site_messages(
  id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, content TEXT NOT NULL, publish_time TEXT NOT NULL,
  highlight INTEGER NOT NULL DEFAULT 0, account_id INTEGER REFERENCES accounts(id) ON DELETE CASCADE);
CREATE INDEX IF NOT EXISTS site_messages_account ON site_messages(account_id);
CREATE TABLE IF NOT EXISTS site_message_reads(
  message_id INTEGER NOT NULL REFERENCES site_messages(id) ON DELETE CASCADE,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, read_time TEXT NOT NULL,
  PRIMARY KEY(message_id, account_id));
)SQL";

// rowOf reads these columns by position, so change the two together. The trailing space separates
// the WHERE clause that callers append.
constexpr const char* kColumns = "SELECT id, title, content, publish_time, highlight, account_id FROM site_messages ";

SiteMessage rowOf(const db::Statement& st) {
  SiteMessage m;
  m.id = st.integer(0);
  m.title = st.text(1);
  m.content = st.text(2);
  m.publishTime = st.text(3);
  m.highlight = st.integer(4) != 0;
  if (!st.isNull(5)) m.to = st.integer(5);
  return m;
}

// Takes a whole positive decimal number: "12" gives 12, while "", "0", "-3", "12a" and a value too
// large for 64 bits give none.
std::optional<std::int64_t> messageId(const std::string& s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

MessageStore::MessageStore(db::Database& db) : db_(db) { db_.exec(kSchema); }

std::int64_t MessageStore::add(const std::string& title, const std::string& content, bool highlight,
                               std::optional<std::int64_t> to) {
  auto st = db_.prepare(
      "INSERT INTO site_messages(title, content, publish_time, highlight, account_id) VALUES(?1, ?2, ?3, ?4, ?5)");
  st.bind(1, title).bind(2, content).bind(3, db::nowText()).bind(4, highlight ? 1 : 0);
  // Without a recipient the column is null, which the visibility queries read as a message for
  // everyone.
  if (to) st.bind(5, *to);
  else st.bindNull(5);
  st.run();
  return db_.lastInsertId();
}

std::vector<SiteMessage> MessageStore::visibleTo(std::int64_t accountId, int limit) {
  auto st = db_.prepare(std::string(kColumns) +
                        "WHERE account_id IS NULL OR account_id = ?1 ORDER BY id DESC LIMIT ?2");
  st.bind(1, accountId).bind(2, limit);
  std::vector<SiteMessage> out;
  while (st.step()) out.push_back(rowOf(st));
  return out;
}

// Applies the visibility test in the query itself, so a message for someone else gives no row. No
// limit applies here, which keeps messages beyond the list reachable.
std::optional<SiteMessage> MessageStore::get(std::int64_t accountId, std::int64_t messageId) {
  auto st = db_.prepare(std::string(kColumns) + "WHERE id = ?1 AND (account_id IS NULL OR account_id = ?2)");
  st.bind(1, messageId).bind(2, accountId);
  if (!st.step()) return std::nullopt;
  return rowOf(st);
}

// Needs the list in the order visibleTo returns it. For ids 9, 7 and 4 it asks for read marks from
// 4 upward, so older marks are not loaded.
std::vector<std::int64_t> MessageStore::readBy(std::int64_t accountId, const std::vector<SiteMessage>& among) {
  std::vector<std::int64_t> out;
  if (among.empty()) return out;
  // The list is newest first: its last entry bounds the range.
  auto st = db_.prepare(
      "SELECT message_id FROM site_message_reads WHERE account_id = ?1 AND message_id >= ?2 ORDER BY message_id DESC");
  st.bind(1, accountId).bind(2, among.back().id);
  while (st.step()) out.push_back(st.integer(0));
  return out;
}

// Reading again hits the primary key and is ignored, so the first read time stays and the reader
// count does not grow.
void MessageStore::markRead(std::int64_t accountId, std::int64_t messageId) {
  db_.prepare("INSERT OR IGNORE INTO site_message_reads(message_id, account_id, read_time) VALUES(?1, ?2, ?3)")
      .bind(1, messageId)
      .bind(2, accountId)
      .bind(3, db::nowText())
      .run();
}

std::int64_t MessageStore::readCount(std::int64_t messageId) {
  auto st = db_.prepare("SELECT COUNT(*) FROM site_message_reads WHERE message_id = ?1");
  st.bind(1, messageId);
  return st.step() ? st.integer(0) : 0;
}

MessageService::MessageService(db::Store& store) : messages_(store.database()) {}

bool MessageService::handles(const std::string& type) { return type == "get_msg_info" || type == "get_msg_content"; }

// Anything but get_msg_info is treated as a content request, so check the type with handles()
// first.
Outcome MessageService::handle(const std::string& type, const Json& request, RequestContext& ctx) {
  if (type == "get_msg_info") return list(ctx);
  return content(request, ctx);
}

Outcome MessageService::list(RequestContext& ctx) {
  const std::int64_t accountId = *ctx.accountId;
  const auto messages = messages_.visibleTo(accountId);
  const auto read = messages_.readBy(accountId, messages);
  std::string text, readIds;
  for (const std::int64_t id : read) readIds += (readIds.empty() ? "" : ",") + std::to_string(id);
  for (const SiteMessage& m : messages) {
    Json o = Json::object();
    o["message_id"] = std::to_string(m.id);
    o["title"] = m.title;
    o["publish_time"] = m.publishTime;
    // The two flags use different spellings in the reply: "true" or "false" here, "1" or "0" for
    // is_read.
    o["is_red"] = m.highlight ? "true" : "false";
    o["is_read"] = std::find(read.begin(), read.end(), m.id) != read.end() ? "1" : "0";
    // The text is a comma-separated run of objects without enclosing brackets, and it is sent as a
    // string field.
    if (!text.empty()) text += ",";
    text += kx::json::write(o);
  }
  Outcome out{replyOf(true)};
  out.reply["text"] = text;
  out.reply["read_ids"] = readIds;
  return out;
}

Outcome MessageService::content(const Json& request, RequestContext& ctx) {
  const std::int64_t accountId = *ctx.accountId;
  const auto id = messageId(str(request, "msg_id"));
  // Another account's message reads exactly like one that does not exist.
  const auto message = id ? messages_.get(accountId, *id) : std::nullopt;
  if (!message) {
    Outcome out{replyOf(false)};
    out.reply["text"] = "站内信不存在或已被删除";
    return out;
  }
  // Marked before counting, so the count includes this reader: the first one to open a message
  // sees "1".
  messages_.markRead(accountId, message->id);
  Json body = Json::object();
  body["content"] = message->content;
  body["read_count"] = std::to_string(messages_.readCount(message->id));
  Outcome out{replyOf(true)};
  out.reply["text"] = kx::json::write(body);
  return out;
}

}  // namespace kx::service
