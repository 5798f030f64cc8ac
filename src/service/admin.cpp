/*
 * Runs one administration command against the service's database and returns an exit code: 0 for
 * done, 1 for refused or failed, 2 for wrong usage. runAdmin opens the store, offers the arguments
 * to the shop commands, then tries its own commands by word and argument count. The helpers above
 * it check text from the command line before it is stored. Where a running service has to react,
 * the change is stored first and a command row is added afterwards, so the service finds the new
 * data when it reads the row.
 */
#include "service/admin.h"

#include "service/config.h"
#include "service/db/password.h"
#include "core/proto/tunnel_auth.h"
#include "service/db/store.h"
#include "service/shop_admin.h"
#include "service/terminal/messages.h"
#include "service/terminal/meter.h"

#include "core/text/text.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include <asio/ip/address_v4.hpp>
#include <optional>

namespace kx::service {

namespace {

// Uppercase digits are refused, not converted, so the stored text has a single form.
bool isMd5(const std::string& s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isHttpUrl(const std::string& s) {
  const bool scheme = s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
  // Refuses blanks and control characters. The cast keeps bytes above 0x7F from counting as
  // negative and being refused with them.
  return scheme && std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
}

// Accepts a whole string of digits and nothing else: "12x" leaves a rest, "3000000000" is out of
// range for int, and "-1" parses but is negative. Zero passes, so callers that need a positive
// number test for it themselves.
std::optional<int> count(const std::string& s) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// An empty result means neither word was given, which callers must tell apart from a valid "no".
std::optional<bool> yesNo(const std::string& s) {
  if (s == "yes") return true;
  if (s == "no") return false;
  return std::nullopt;
}

/// "yyyy-MM-dd hh:mm:ss" of the local clock, days from now.
std::string daysFromNow(int days) {
  // The cast comes before the multiplication because 24856 days are already 2147558400 seconds,
  // more than a 32-bit int holds. A day is a fixed 24 hours, so the clock time shifts by an hour
  // across a daylight saving change.
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 24 * 3600;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Well-formed UTF-8 without control characters other than line breaks and tabs: what a notice
// may hold once it goes out as JSON text.
bool utf8Text(std::string_view s) {
  // The loop has no increment of its own: each pass handles one character and moves on by its full
  // length.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    // Sets how many continuation bytes must follow the lead byte. C0 and C1 could only begin
    // overlong forms and nothing above F4 is valid, so these fall through to the refusal, as does
    // a continuation byte standing alone.
    if (c >= 0xC2 && c <= 0xDF) extra = 1;
    else if ((c & 0xF0) == 0xE0) extra = 2;
    else if (c >= 0xF0 && c <= 0xF4) extra = 3;
    else if (c >= 0x80 || (c < 0x20 && c != '\n' && c != '\r' && c != '\t')) return false;
    // Guards the reads below against a sequence cut off at the end: with E4 B8 at the end of the
    // text, extra is 2 and i + 2 equals the size, so the text is refused.
    if (i + extra >= s.size() && extra > 0) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += 1 + extra;
  }
  return true;
}

// Returns the exit code as well, so a caller can write "return usage(err)".
int usage(std::ostream& err) {
  err << "用法：kavrix-service admin --dir D add-user NAME PASSWORD|- EMAIL\n"
         "                          codes\n"
         "                          kick NAME\n"
         "                          require-email NAME   （下次登录须先验证绑定邮箱）\n"
         "                          push-update URL MD5 VERSION [--force]\n"
         "                          plan NAME [--rooms N] [--mbps N] [--day-flow GB] [--visitors N] [--devices N]\n"
         "                               [--p2p yes|no] [--console yes|no]   （新建或修改套餐）\n"
         "                          set-plan USER PLAN [--days N]   （不带 --days 时不过期）\n"
         "                          traffic USER [--add GB]   （查看今日流量与流量包，或为流量包充值）\n"
         "                          edge add ADDRESS [--name N]   （新建由独立边缘进程服务的服务器）\n"
         "                          edge secret SERVER_ID   （改由独立边缘进程服务，或更换其密钥）\n"
         "                          cluster add NAME SERVER_ID SERVER_ID...   （新建聚合集群）\n"
         "                          edges   （列出边缘服务器与其在线状态、连接数和流量）\n"
         "                          crashes   （列出客户端上传的崩溃报告：编号、时间、账号、设备码、大小、MD5）\n"
         "                          crash ID FILE   （把一份崩溃报告（gzip）保存到 FILE）\n"
         "                          message add TITLE FILE [--to USER|--all] [--highlight]\n"
         "                               （发布站内信，内容取自 UTF-8 文本文件；默认发给所有用户）\n"
      << kShopAdminUsage
      << "（PASSWORD 写作 - 时从标准输入读取，避免密码出现在进程列表中）\n";
  return 2;
}

}  // namespace

// A known word with the wrong number of arguments matches no branch and ends in the usage text at
// the bottom. Exceptions derived from std::exception become exit code 1, whichever branch they
// come from.
int runAdmin(const std::filesystem::path& dir, const std::vector<std::string>& args, std::istream& in,
             std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage(err);
  const std::filesystem::path file = dir / db::kDatabaseFileName;
  // Tested before the store is opened, so a mistyped directory gives a hint to run init.
  if (!std::filesystem::exists(file)) {
    err << "找不到数据库 " << file.string() << "，请先运行 kavrix-service init --dir " << dir.string() << "\n";
    return 1;
  }
  try {
    db::Store store(file);
    // An empty result means the shop code did not take the command. Being asked first, it has
    // precedence over the commands below if a word is ever used in both.
    if (const auto code = runShopAdmin(store, args, out, err)) return *code;
    const std::string& cmd = args[0];
    if (cmd == "add-user" && args.size() == 4) {
      const std::string& name = args[1];
      std::string password = args[2];
      const std::string& email = args[3];
      // One line is read, without its line break, and replaces the "-". The checks below then
      // apply to the password however it was given.
      if (password == "-" && !std::getline(in, password)) {
        err << "未能从标准输入读取密码\n";
        return 1;
      }
      if (name.empty() || password.size() < 6 || email.find('@') == std::string::npos) {
        err << "账号不能为空，密码至少 6 位，邮箱需含 @\n";
        return 1;
      }
      // Tested ahead of the insertion so that a duplicate gets its own message and not the general
      // database error.
      if (store.nameTaken(name) || store.emailTaken(email)) {
        err << "账号或邮箱已存在\n";
        return 1;
      }
      const auto id = store.createAccount(name, email, db::hashPassword(password), "127.0.0.1", "本机");
      out << "已添加账号 " << name << "（UID " << id << "）\n";
      return 0;
    }
    if (cmd == "codes" && args.size() == 1) {
      for (const db::OutboxEntry& e : store.outbox())
        out << e.created << "  " << e.address << "  " << e.purpose << "  " << e.code << "  "
            << (e.used ? "已使用" : "未使用") << "  " << (e.mailed ? "已发信" : "未发信") << "\n";
      return 0;
    }
    if (cmd == "kick" && args.size() == 2) {
      const auto account = store.accountByName(args[1]);
      if (!account) {
        err << "账号 " << args[1] << " 不存在\n";
        return 1;
      }
      // The stored logins are closed before the command is added, so they are already gone when
      // the running service acts on it.
      store.closeSessions(account->id);
      store.addCommand("kick", account->name);
      out << "已注销 " << account->name << " 的所有登录，在线连接将在一秒内收到下线通知\n";
      return 0;
    }
    if (cmd == "require-email" && args.size() == 2) {
      const auto account = store.accountByName(args[1]);
      if (!account) {
        err << "账号 " << args[1] << " 不存在\n";
        return 1;
      }
      // Adds no command row, because the flag matters at the next login and leaves current
      // connections alone.
      store.setEmailVerified(account->id, false);
      out << account->name << " 下次登录须先验证邮箱 " << account->email << "\n";
      return 0;
    }
    if (cmd == "crashes" && args.size() == 1) {
      for (const db::CrashReport& c : store.crashReports())
        out << c.id << "  " << c.created << "  " << c.account << "  " << c.deviceSn << "  " << c.size << "  " << c.md5
            << "\n";
      return 0;
    }
    if (cmd == "crash" && args.size() == 3) {
      // Malformed and unknown numbers take the same path: both leave data empty and give the same
      // message.
      const auto id = count(args[1]);
      const auto data = id ? store.crashReportData(*id) : std::nullopt;
      if (!data) {
        err << "没有编号为 " << args[1] << " 的崩溃报告\n";
        return 1;
      }
      std::ofstream file(args[2], std::ios::binary | std::ios::trunc);
      // The flush is part of the test, so a write that fails late, such as on a full disk, is
      // reported and not announced as saved.
      if (!file.write(data->data(), static_cast<std::streamsize>(data->size())).flush()) {
        err << "无法写入 " << args[2] << "\n";
        return 1;
      }
      out << "已保存到 " << args[2] << "（gzip 压缩的 GBK 文本）\n";
      return 0;
    }
    if (cmd == "push-update" && (args.size() == 4 || (args.size() == 5 && args[4] == "--force"))) {
      // The members are in the order version, URL, MD5, force, while the command line has URL,
      // MD5, version. A fifth argument can only be --force here, so the count alone sets the flag.
      db::Release r{args[3], args[1], args[2], args.size() == 5};
      if (!isHttpUrl(r.url)) {
        err << "URL 需以 http:// 或 https:// 开头且不含空白\n";
        return 1;
      }
      if (!isMd5(r.md5)) {
        err << "MD5 需为 32 位小写十六进制\n";
        return 1;
      }
      // Comparing the version with itself serves as a syntax check: the result is tested for
      // presence, and its value is not used.
      if (!compareVersions(r.version, r.version)) {
        err << "版本号格式应为 1.0.8 这样的数字\n";
        return 1;
      }
      store.addRelease(r);
      store.addCommand("update", r.version);
      out << "已发布版本 " << r.version << (r.force ? "（强制更新）" : "") << "，在线客户端将在一秒内收到通知\n";
      return 0;
    }
    // Options come in pairs after the word and the name, so the count must be even: "plan NAME
    // --rooms 5" has 4. An option without its value therefore ends in the usage text.
    if (cmd == "plan" && args.size() >= 2 && args.size() % 2 == 0) {
      // An existing plan keeps the values that are not named on the command line; a new one starts
      // from the default plan.
      db::Plan plan = store.planByName(args[1]).value_or(store.defaultPlan());
      plan.name = args[1];
      for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
        const std::string& option = args[i];
        const std::string& value = args[i + 1];
        std::optional<int> n;
        std::optional<bool> flag;
        if (option == "--p2p" || option == "--console") {
          flag = yesNo(value);
          if (!flag) {
            err << option << " 的值应为 yes 或 no\n";
            return 1;
          }
          (option == "--p2p" ? plan.p2p : plan.console) = *flag;
          continue;
        }
        // The value is parsed before the option name is known to be valid, so an unknown option
        // with a bad number is reported as a bad number.
        n = count(value);
        if (!n) {
          err << option << " 的值应为非负整数\n";
          return 1;
        }
        if (option == "--rooms") plan.natNum = *n;
        else if (option == "--mbps") plan.mbps = *n;
        else if (option == "--day-flow") plan.dayFlowGb = *n;
        else if (option == "--visitors") plan.conNum = *n;
        else if (option == "--devices") plan.snNum = *n;
        else return usage(err);
      }
      // Reached after all options have been accepted, so a mistake in a later one leaves the
      // stored plan as it was.
      store.savePlan(plan);
      store.addCommand("plan", plan.name);
      out << "已保存套餐 " << plan.name << "：房间 " << plan.natNum << " 个，带宽 " << plan.mbps << " Mbps，每日流量 "
          << plan.dayFlowGb << " GB，访客 " << plan.conNum << " 人，设备 " << plan.snNum << " 台，P2P "
          << (plan.p2p ? "支持" : "不支持") << "，控制台 " << (plan.console ? "支持" : "不支持") << "\n";
      return 0;
    }
    if (cmd == "set-plan" && (args.size() == 3 || (args.size() == 5 && args[3] == "--days"))) {
      const auto account = store.accountByName(args[1]);
      if (!account) {
        err << "账号 " << args[1] << " 不存在\n";
        return 1;
      }
      const auto plan = store.planByName(args[2]);
      if (!plan) {
        err << "套餐 " << args[2] << " 不存在\n";
        return 1;
      }
      // The all-zero date stands for a plan that does not expire and is stored when --days is not
      // given.
      std::string expires = "0000-00-00 00:00:00";
      if (args.size() == 5) {
        const auto days = count(args[4]);
        // Zero has to be refused here, since count lets it through and the plan would expire at
        // once.
        if (!days || *days == 0) {
          err << "--days 的值应为正整数\n";
          return 1;
        }
        expires = daysFromNow(*days);
      }
      store.setAccountPlan(account->id, plan->id, expires);
      // Carries the account id as text, whereas saving a plan sends the plan's name under the same
      // command word.
      store.addCommand("plan", std::to_string(account->id));
      out << account->name << " 已改为套餐 " << plan->name
          << (args.size() == 5 ? "，到期时间 " + expires : std::string("，不过期")) << "，运行中的服务将在一秒内生效\n";
      return 0;
    }
    if (cmd == "traffic" && (args.size() == 2 || (args.size() == 4 && args[2] == "--add"))) {
      const auto account = store.accountByName(args[1]);
      if (!account) {
        err << "账号 " << args[1] << " 不存在\n";
        return 1;
      }
      if (args.size() == 4) {
        const auto gb = count(args[3]);
        if (!gb || *gb == 0) {
          err << "--add 的值应为正整数（GB）\n";
          return 1;
        }
        // Widened to 64 bits before the multiplication, so the byte count is not computed in int.
        store.addPackageBytes(account->id, std::int64_t{*gb} * kBytesPerGb);
        store.addCommand("traffic", std::to_string(account->id));
      }
      // Read after any top-up, so the balance printed already includes the added bytes.
      const TrafficUse use = TrafficMeter(store).use(account->id);
      out << account->name << "：今日已用 " << gbText(use.today) << " GB / " << use.allowance / kBytesPerGb
          << " GB，流量包余额 " << gbText(use.package) << " GB"
          << (args.size() == 4 ? "，运行中的服务将在一秒内生效" : "") << "\n";
      return 0;
    }
    if (cmd == "edge" && args.size() >= 3 && (args[1] == "add" || args[1] == "secret")) {
      std::string error;
      // The configuration is needed later to write the edge file. Loading it first means that a
      // bad configuration stops the command before the database is changed.
      const auto config = loadServiceConfig(dir, error);
      if (!config) {
        err << error << "\n";
        return 1;
      }
      std::int64_t id = 0;
      std::string address;
      if (args[1] == "add") {
        std::string name;
        if (args.size() == 5 && args[3] == "--name") name = args[4];
        else if (args.size() != 3) return usage(err);
        asio::error_code ec;
        // The parsed address is discarded and just the error is used, so host names and IPv6
        // addresses are refused while the text is stored as typed.
        asio::ip::make_address_v4(args[2], ec);
        if (ec) {
          err << "边缘服务器地址须为 IPv4 地址：" << args[2] << "\n";
          return 1;
        }
        address = args[2];
        id = store.addServer(name.empty() ? "节点 " + address : name, address);
      } else {
        const auto n = count(args[2]);
        // A malformed number and an unknown server both leave this empty. A filled multiId marks a
        // cluster, which has no edge process of its own and is refused too.
        const auto server = n ? store.server(*n) : std::nullopt;
        if (args.size() != 3 || !server || !server->multiId.empty()) {
          err << "没有编号为 " << args[2] << " 的单台服务器\n";
          return 1;
        }
        id = server->id;
        address = server->ip;
      }
      // Both forms draw a fresh secret, so "edge secret" on a server that already has one replaces
      // it, and the configuration file written earlier no longer matches.
      const std::string secret = proto::drawTunnelSecret();
      store.setEdgeSecret(id, secret);
      const auto file = writeEdgeFile(*config, id, address, secret, error);
      // An empty path signals failure, with the reason in error. The running service is told of
      // the change only after the file exists.
      if (file.empty()) {
        err << error << "\n";
        return 1;
      }
      store.addCommand("edges", std::to_string(id));
      out << "服务器 #" << id << "（" << address << "）由独立边缘进程服务\n"
          << "边缘配置文件：" << file.string() << "（含密钥，请经安全途径复制到边缘服务器，用后删除副本）\n"
          << "在边缘服务器上运行：kavrix-service edge --config edge-" << id << ".json\n";
      return 0;
    }
    if (cmd == "cluster" && args.size() >= 4 && args[1] == "add") {
      std::string members, firstIp;
      for (std::size_t i = 3; i < args.size(); ++i) {
        const auto n = count(args[i]);
        const auto server = n ? store.server(*n) : std::nullopt;
        // A member must be a single server, so clusters cannot be nested. One bad number ends the
        // command before anything is added.
        if (!server || !server->multiId.empty()) {
          err << "没有编号为 " << args[i] << " 的单台服务器\n";
          return 1;
        }
        // The cluster takes the address of its first member as its own, so the order of the
        // arguments matters.
        if (firstIp.empty()) firstIp = server->ip;
        // Joins the ids with bars: servers 3 and 7 give "3|7". This text becomes the multiId that
        // marks the row as a cluster.
        members += (members.empty() ? "" : "|") + std::to_string(server->id);
      }
      const auto id = store.addServer(args[2], firstIp, members);
      out << "已添加聚合集群 #" << id << "（成员 " << members << "）\n";
      return 0;
    }
    if (cmd == "edges" && args.size() == 1) {
      std::map<std::int64_t, db::EdgeStatus> statuses;
      // Indexed by server id, so each server below finds its row, and one without a row is simply
      // not found.
      for (const db::EdgeStatus& s : store.edgeStatuses()) statuses[s.serverId] = s;
      // Must be on the same clock as updatedMs, because the two are subtracted to get the age of a
      // row.
      const std::int64_t now = text::localEpochMillis();
      for (const db::Server& s : store.servers()) {
        if (!s.multiId.empty()) continue;
        out << "#" << s.id << "  " << s.name << "  " << s.ip << "  ";
        // No secret means that the server has no separate edge process, so there is no status to
        // look up.
        if (s.edgeSecret.empty()) {
          out << "内嵌于终端服务\n";
          continue;
        }
        const auto it = statuses.find(s.id);
        // The running service writes these rows every few seconds; older ones say nothing of now.
        const bool fresh = it != statuses.end() && now - it->second.updatedMs < 30000;
        if (!fresh) {
          out << "独立边缘进程  状态未知（终端服务未运行）\n";
          continue;
        }
        const db::EdgeStatus& e = it->second;
        out << "独立边缘进程  " << (e.online ? "在线" : "离线") << "（自 " << e.since << "）  设备 " << e.devices
            << "  房间 " << e.rooms << "  连接 " << e.connections << "  入 " << e.bytesIn << " 字节  出 " << e.bytesOut
            << " 字节\n";
      }
      return 0;
    }
    if (cmd == "message" && args.size() >= 4 && args[1] == "add") {
      std::optional<std::string> to;
      bool all = false, highlight = false;
      for (std::size_t i = 4; i < args.size(); ++i) {
        // A recipient excludes --all and a second --to, in whichever order they come. A --to at
        // the very end has no value and leads to the usage text.
        if (args[i] == "--to" && i + 1 < args.size() && !to && !all) to = args[++i];
        else if (args[i] == "--all" && !to) all = true;
        else if (args[i] == "--highlight") highlight = true;
        else return usage(err);
      }
      const std::string& title = args[2];
      if (title.empty() || title.size() > MessageStore::kMaxTitleBytes) {
        err << "标题不能为空，且不超过 " << MessageStore::kMaxTitleBytes << " 字节\n";
        return 1;
      }
      std::ifstream file(args[3], std::ios::binary);
      if (!file) {
        err << "无法读取内容文件 " << args[3] << "\n";
        return 1;
      }
      std::string content;
      // Room for one byte more than allowed: reading it proves that the file is too long, without
      // loading the rest of a large file.
      content.resize(MessageStore::kMaxContentBytes + 1);
      file.read(content.data(), static_cast<std::streamsize>(content.size()));
      content.resize(static_cast<std::size_t>(file.gcount()));
      if (content.size() > MessageStore::kMaxContentBytes) {
        err << "内容超过 " << MessageStore::kMaxContentBytes / 1024 << " KiB\n";
        return 1;
      }
      // Comes after the size test because content cut at the limit may end inside a character and
      // would be reported as not being UTF-8.
      if (!utf8Text(content) || !utf8Text(title)) {
        err << "标题和内容须为 UTF-8 文本\n";
        return 1;
      }
      // Stays empty unless --to is given, and an empty id addresses the message to all users, with
      // or without --all.
      std::optional<std::int64_t> accountId;
      if (to) {
        const auto account = store.accountByName(*to);
        if (!account) {
          err << "账号 " << *to << " 不存在\n";
          return 1;
        }
        accountId = account->id;
      }
      // The running service reads the table at every request: nothing to tell it.
      const std::int64_t id = MessageStore(store.database()).add(title, content, highlight, accountId);
      out << "已发布站内信 #" << id << "「" << title << "」，发给" << (to ? "账号 " + *to : std::string("所有用户"))
          << (highlight ? "（重要）" : "") << "\n";
      return 0;
    }
  } catch (const std::exception& e) {
    err << "数据库错误：" << e.what() << "\n";
    return 1;
  }
  return usage(err);
}

}  // namespace kx::service
