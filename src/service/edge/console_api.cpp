/*
 * Answers single HTTP POST requests about a running room: live figures, recent log text, a paged
 * connection table, or cutting one connection. serve() reads a socket piecewise into
 * ConsoleRequestReader, and once the body is complete, answer() applies the wrong-token limit for
 * the source address and hands it to consoleAnswer(), which checks the token before it queries or
 * changes anything through ConsoleBackend. ConsoleLog is a separate bounded buffer of timed lines
 * whose numbers stay valid while older lines drop off. Asynchronous handlers share the alive_
 * flag, which close() clears, and test it before they touch the server's members.
 */
#include "service/edge/console_api.h"
#include "core/text/text.h"

#include "core/codec/codec.h"
#include "core/json/json.h"

#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <functional>

namespace kx::service {

using json::Json;
using json::str;
using asio::ip::tcp;

namespace {

constexpr std::size_t kRowsPerPage = 10;
constexpr std::string_view kBlackPrefix = "[BLACK]";


// Folds ASCII letters only, independent of the locale: 'C' (67) becomes 'c' (99), so
// "Content-Length" matches "content-length".
bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Refusals use the same two members as a success, with the message in `result` where a success has
// "yes".
std::string failure(std::string_view text) {
  Json o = Json::object();
  o["result"] = std::string(text);
  o["data"] = "";
  return json::write(o);
}

}  // namespace

// ---- request reader ----

ConsoleRequestReader::State ConsoleRequestReader::feed(std::string_view bytes) {
  // Done and Bad are final; bytes fed afterwards are ignored.
  if (state_ != State::NeedMore) return state_;
  buf_.append(bytes);
  if (!headEnd_) {
    const auto end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) {
      // Without this bound a client that never sends the blank line would grow the buffer for as
      // long as it keeps sending.
      if (buf_.size() > kMaxHead) state_ = State::Bad;
      return state_;
    }
    // The blank line may arrive in the same chunk that exceeds the limit, so the size is tested
    // here too. The limit includes the four terminator bytes.
    if (end + 4 > kMaxHead) return state_ = State::Bad;
    headEnd_ = end + 4;
    const std::string_view head(buf_.data(), end);
    const auto lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    if (!requestLine.starts_with("POST ") || (!requestLine.ends_with(" HTTP/1.1") && !requestLine.ends_with(" HTTP/1.0")))
      return state_ = State::Bad;
    // With no header lines at all, pos starts at the end, the loop is skipped and the missing
    // length makes the request Bad.
    std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      const std::string_view line = head.substr(pos, next - pos);
      pos = next + 2;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return state_ = State::Bad;
      const std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // A body of unknown length is not read at all: the console's client always says it.
      if (sameLetters(name, "transfer-encoding")) return state_ = State::Bad;
      if (sameLetters(name, "content-length")) {
        const auto n = text::parseUnsigned(value, kMaxBody);
        // Repeated lengths are accepted when they agree; two different ones would leave the end of
        // the body ambiguous.
        if (!n || (length_ && *length_ != *n)) return state_ = State::Bad;
        length_ = static_cast<std::size_t>(*n);
      }
    }
    if (!length_) return state_ = State::Bad;
  }
  // One request per connection: whatever follows its body is never read.
  if (buf_.size() - *headEnd_ >= *length_) {
    body_ = buf_.substr(*headEnd_, *length_);
    buf_.clear();
    state_ = State::Done;
  }
  return state_;
}

// ---- connection log ----

std::uint64_t ConsoleLog::add(std::time_t when, std::string line) {
  // A line's number is its index plus first_: with first_ at 5 and three lines held, the new one
  // is 8. prune() raises first_ for each line it drops, which keeps the numbers handed out earlier
  // correct.
  const std::uint64_t number = first_ + lines_.size();
  bytes_ += line.size();
  lines_.emplace_back(when, std::move(line));
  prune(when);
  return number;
}

// Numbers of lines already pruned, or not yet given out, are ignored. The lower bound is tested
// first because the subtraction is unsigned and would wrap.
void ConsoleLog::withdraw(std::uint64_t number) {
  if (number < first_ || number - first_ >= lines_.size()) return;
  // Emptied in place: the numbers of the lines after it stay as they are.
  std::string& line = lines_[static_cast<std::size_t>(number - first_)].second;
  bytes_ -= line.size();
  line.clear();
}

// Drops from the front until the count, the bytes and the age all fit. A line that alone exceeds
// the byte limit is therefore removed as well, even straight after add().
void ConsoleLog::prune(std::time_t now) {
  while (!lines_.empty() &&
         (lines_.size() > kMaxLines || bytes_ > kMaxBytes || lines_.front().first < now - kMaxAge)) {
    bytes_ -= lines_.front().second.size();
    lines_.pop_front();
    ++first_;
  }
}

std::string ConsoleLog::since(std::time_t now, int minutes) {
  prune(now);
  const std::time_t from = now - std::time_t{minutes} * 60;
  // The binary search relies on lines having been added in time order. A line exactly `minutes`
  // old is still included.
  const auto first = std::lower_bound(lines_.begin(), lines_.end(), from,
                                      [](const auto& line, std::time_t t) { return line.first < t; });
  std::string out;
  for (auto it = first; it != lines_.end(); ++it) {
    if (it->second.empty()) continue;  // withdrawn
    out += it->second;
    out += "\r\n";
  }
  return out;
}

std::string consoleTimeText(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// ---- requests ----

std::string consoleAnswer(ConsoleBackend& backend, std::string_view body, bool limited, bool* wrongToken) {
  const auto request = json::parse(body);
  if (!request || !request->is_object()) return failure("请求格式无效");
  const std::string type = str(*request, "type"), natText = str(*request, "nat_id");
  // Unknown types are refused before the backend is asked anything, which lets the last branch
  // below stand for get_console_disc without a test.
  if (type != "get_console_info" && type != "get_console_logs" && type != "get_console_coninfo" &&
      type != "get_console_disc")
    return failure("不支持的控制台请求");
  const auto natId = text::parseUnsigned(natText, 0xFFFFFFFFu);
  if (!natId || *natId == 0) return failure("房间编号无效");
  const auto id = static_cast<std::int64_t>(*natId);
  // A limited sender hears what a wrong guess hears, whatever it sends.
  switch (limited ? ConsoleBackend::Access::BadToken : backend.access(id, str(*request, "token"))) {
    // A limited sender never reaches access(), so it cannot learn from this reply whether the room
    // runs here.
    case ConsoleBackend::Access::NoRoom: return failure("该房间不在此服务器上运行");
    case ConsoleBackend::Access::BadToken:
      if (wrongToken) *wrongToken = true;
      return failure("控制台令牌无效或已过期，请重新打开高级控制台");
    case ConsoleBackend::Access::Ok: break;
  }
  Json data = Json::object();
  data["type"] = type;
  data["nat_id"] = natText;
  if (type == "get_console_info") {
    const ConsoleFigures f = backend.figures(id);
    data["con_num"] = std::to_string(f.connections);
    data["up_speed"] = std::to_string(f.upSpeed);
    data["down_speed"] = std::to_string(f.downSpeed);
    data["flow"] = std::to_string(f.flow);
    data["start_time"] = consoleTimeText(f.started);
    std::string periods;
    // Joined with bars: periods of 5 and 30 would read "5|30".
    for (const int m : kConsoleLogPeriods) periods += (periods.empty() ? "" : "|") + std::to_string(m);
    data["logtype"] = periods;
  } else if (type == "get_console_logs") {
    const std::string minuteText = str(*request, "minute");
    const auto minute = text::parseUnsigned(minuteText, 100000);
    // Only a listed period is accepted; an unparsable number and an unlisted one both end up at
    // the array's end.
    const auto* period = minute ? std::find(std::begin(kConsoleLogPeriods), std::end(kConsoleLogPeriods), static_cast<int>(*minute))
                                : std::end(kConsoleLogPeriods);
    if (period == std::end(kConsoleLogPeriods)) return failure("日志周期无效");
    // The charge below is taken from the base64 text, not from the plain log or its compressed
    // bytes.
    const std::string log = codec::base64Encode(codec::gzipCompress(backend.log(id, *period)));
    // The shortest period is free; a longer one costs what it sends.
    const std::uint64_t charged = period == std::begin(kConsoleLogPeriods) ? 0 : log.size();
    if (charged != 0) backend.charge(id, charged);
    data["minute"] = std::to_string(*period);
    data["log"] = log;
    // Carries the bytes charged, so it is "0" for the shortest period even though `log` has
    // content.
    data["len"] = std::to_string(charged);
  } else if (type == "get_console_coninfo") {
    auto rows = backend.connections(id);
    // Pages are cut from a fresh list on each request; ordering by cid keeps the rows from
    // shuffling between pages.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.cid < b.cid; });
    // Rounds up: 21 rows give (21 + 9) / 10 = 3 pages, and no rows give 0.
    const std::size_t pages = (rows.size() + kRowsPerPage - 1) / kRowsPerPage;
    std::size_t page = text::parseUnsigned(str(*request, "page"), 1u << 30).value_or(1);
    // A page past the end becomes the last one. Zero pages are handled apart because clamp
    // requires its lower bound not to exceed the upper.
    page = pages == 0 ? 0 : std::clamp<std::size_t>(page, 1, pages);
    data["page"] = std::to_string(page);
    data["allpage"] = std::to_string(pages);
    std::size_t n = 0;
    // Page 3 of 21 rows starts at index 20 and yields one row. Page 0 starts at the end, which
    // also avoids wrapping page - 1.
    for (std::size_t i = page == 0 ? rows.size() : (page - 1) * kRowsPerPage; i < rows.size() && n < kRowsPerPage; ++i) {
      const ConsoleConnection& c = rows[i];
      // Row keys restart at 1 on every page, so the first row is always cid_1, and `num` tells how
      // many follow.
      const std::string k = std::to_string(++n);
      data["cid_" + k] = std::to_string(c.cid);
      data["ccn_" + k] = c.area;
      data["cip_" + k] = c.address;
      data["clocation_" + k] = c.location;
      data["cup_" + k] = std::to_string(c.up);
      data["cdown_" + k] = std::to_string(c.down);
      data["ctime_" + k] = consoleTimeText(c.joined);
    }
    data["num"] = std::to_string(n);
  } else {
    const std::string conidText = str(*request, "conid");
    std::string_view conid = conidText;
    // "[BLACK]12" means connection 12 with the black flag set; plain "12" leaves it unset.
    const bool black = conid.starts_with(kBlackPrefix);
    if (black) conid.remove_prefix(kBlackPrefix.size());
    const auto cid = text::parseUnsigned(conid, 0xFFFFFFFFu);
    // The tests short-circuit, so disconnect() is called only with a parsed, nonzero id.
    if (!cid || *cid == 0 || !backend.disconnect(id, static_cast<std::uint32_t>(*cid), black))
      return failure("该连接不存在或已断开");
  }
  Json reply = Json::object();
  reply["result"] = "yes";
  // The inner object is sent as a string holding JSON, so a client has to parse twice.
  reply["data"] = json::write(data);
  return json::write(reply);
}

// ---- server ----

ConsoleServer::ConsoleServer(asio::io_context& io, ConsoleBackend& backend, ConsoleServerOptions options)
    : io_(io),
      backend_(backend),
      opt_(options),
      guesses_(options.maxWrongTokens, std::chrono::duration_cast<std::chrono::milliseconds>(options.guessWindow).count()) {}

// Each step runs only if those before it succeeded, and the first error is the one reported. On
// failure nothing is added to acceptors_, so addresses already listening are unaffected.
bool ConsoleServer::listen(const std::string& address) {
  std::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  auto a = std::make_unique<tcp::acceptor>(io_);
  if (!ec) a->open(ip.is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a->bind({ip, opt_.port}, ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "无法在 %s:%u 上监听控制台：%s\n", address.c_str(), opt_.port, ec.message().c_str());
    return false;
  }
  // The handler keeps a reference to the acceptor, not to the pointer; moving the unique_ptr into
  // the vector leaves that object where it is.
  accept(*a);
  acceptors_.push_back(std::move(a));
  return true;
}

// Stops accepting; exchanges under way are not closed here but end at their next read, write or
// deadline. The flag is cleared first so that handlers still queued see it.
void ConsoleServer::close() {
  *alive_ = false;
  std::error_code ignored;
  for (auto& a : acceptors_) a->close(ignored);
}

void ConsoleServer::accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor, alive = alive_](std::error_code ec, tcp::socket socket) {
    // The flag is a shared copy, readable even when the server is gone, and must be tested before
    // any use of `this`.
    if (!*alive || ec == asio::error::operation_aborted) return;
    // Other accept errors skip the socket but still re-arm, so one failed connection does not stop
    // the listener.
    if (!ec) {
      std::error_code rec;
      const auto remote = socket.remote_endpoint(rec);
      if (!rec) serve(std::make_shared<tcp::socket>(std::move(socket)), remote.address().to_string());
    }
    accept(acceptor);
  });
}

std::string ConsoleServer::answer(std::string_view body, const std::string& source) {
  // A steady clock keeps the guess window unaffected by changes to the system time.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  guesses_.expire(now);
  const bool limited = guesses_.limited(source, now);
  bool wrong = false;
  std::string reply = consoleAnswer(backend_, body, limited, &wrong);
  // Refusals given because the source is already limited are not counted as further failures.
  if (wrong && !limited) guesses_.failed(source, now);
  return reply;
}

void ConsoleServer::serve(std::shared_ptr<tcp::socket> socket, std::string source) {
  if (perSource_[source] >= opt_.maxPerSource) return;  // closed at once
  ++perSource_[source];
  struct Exchange {
    std::shared_ptr<tcp::socket> socket;
    ConsoleRequestReader reader;
    std::array<char, 2048> buf{};
    // Must outlive the asynchronous write, which refers to these bytes without copying them.
    std::string reply;
    std::unique_ptr<asio::steady_timer> deadline;
    bool done = false;
  };
  auto x = std::make_shared<Exchange>();
  x->socket = std::move(socket);
  // One deadline for the whole exchange: a client that trickles its request is cut all the same.
  x->deadline = std::make_unique<asio::steady_timer>(io_, opt_.deadline);
  // Reached from the deadline, a read error or the end of the write, whichever is first; `done`
  // makes the rest no-ops, so the source's count drops once per exchange.
  auto finish = [this, x, source, alive = alive_] {
    if (x->done) return;
    x->done = true;
    x->deadline->cancel();
    std::error_code ignored;
    x->socket->shutdown(tcp::socket::shutdown_both, ignored);
    x->socket->close(ignored);
    if (!*alive) return;
    // Erasing at zero keeps the map limited to addresses with an open exchange.
    if (auto it = perSource_.find(source); it != perSource_.end() && --it->second == 0) perSource_.erase(it);
  };
  x->deadline->async_wait([finish](std::error_code ec) {
    // Cancelling the timer also runs this handler, but with an error, so only a real expiry cuts
    // the exchange.
    if (!ec) finish();
  });
  auto respond = [this, x, finish](std::string_view status, std::string body) {
    x->reply = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    asio::async_write(*x->socket, asio::buffer(x->reply), [finish](std::error_code, std::size_t) { finish(); });
  };
  // The function holds a shared pointer to itself so that it can start the next read. That cycle
  // would keep the exchange alive forever, so every path that stops reading sets it to null.
  auto step = std::make_shared<std::function<void()>>();
  *step = [this, x, step, finish, respond, source, alive = alive_] {
    x->socket->async_read_some(asio::buffer(x->buf), [this, x, step, finish, respond, source, alive](std::error_code ec, std::size_t n) {
      if (ec || x->done || !*alive) {
        finish();
        *step = nullptr;
        return;
      }
      const auto state = x->reader.feed(std::string_view(x->buf.data(), n));
      if (state == ConsoleRequestReader::State::NeedMore) {
        (*step)();
        return;
      }
      *step = nullptr;
      // 400 is for broken HTTP framing only; a bad token or an unknown type is answered with 200
      // and the refusal in `result`.
      if (state == ConsoleRequestReader::State::Bad) respond("400 Bad Request", failure("请求格式无效"));
      else respond("200 OK", answer(x->reader.body(), source));
    });
  };
  (*step)();
}

}  // namespace kx::service
