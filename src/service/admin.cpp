#include "service/admin.h"

#include "service/config.h"
#include "service/db/password.h"
#include "service/db/store.h"

#include <algorithm>
#include <iostream>

namespace kx::service {

namespace {

bool isMd5(const std::string& s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isHttpUrl(const std::string& s) {
  const bool scheme = s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
  return scheme && std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
}

int usage(std::ostream& err) {
  err << "用法：kavrix-service admin --dir D add-user NAME PASSWORD|- EMAIL\n"
         "                          codes\n"
         "                          kick NAME\n"
         "                          require-email NAME   （下次登录须先验证绑定邮箱）\n"
         "                          push-update URL MD5 VERSION [--force]\n"
         "（PASSWORD 写作 - 时从标准输入读取，避免密码出现在进程列表中）\n";
  return 2;
}

}  // namespace

int runAdmin(const std::filesystem::path& dir, const std::vector<std::string>& args, std::istream& in,
             std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage(err);
  const std::filesystem::path file = dir / db::kDatabaseFileName;
  if (!std::filesystem::exists(file)) {
    err << "找不到数据库 " << file.string() << "，请先运行 kavrix-service init --dir " << dir.string() << "\n";
    return 1;
  }
  try {
    db::Store store(file);
    const std::string& cmd = args[0];
    if (cmd == "add-user" && args.size() == 4) {
      const std::string& name = args[1];
      std::string password = args[2];
      const std::string& email = args[3];
      if (password == "-" && !std::getline(in, password)) {
        err << "未能从标准输入读取密码\n";
        return 1;
      }
      if (name.empty() || password.size() < 6 || email.find('@') == std::string::npos) {
        err << "账号不能为空，密码至少 6 位，邮箱需含 @\n";
        return 1;
      }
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
      store.setEmailVerified(account->id, false);
      out << account->name << " 下次登录须先验证邮箱 " << account->email << "\n";
      return 0;
    }
    if (cmd == "push-update" && (args.size() == 4 || (args.size() == 5 && args[4] == "--force"))) {
      db::Release r{args[3], args[1], args[2], args.size() == 5};
      if (!isHttpUrl(r.url)) {
        err << "URL 需以 http:// 或 https:// 开头且不含空白\n";
        return 1;
      }
      if (!isMd5(r.md5)) {
        err << "MD5 需为 32 位小写十六进制\n";
        return 1;
      }
      if (!compareVersions(r.version, r.version)) {
        err << "版本号格式应为 1.0.8 这样的数字\n";
        return 1;
      }
      store.addRelease(r);
      store.addCommand("update", r.version);
      out << "已发布版本 " << r.version << (r.force ? "（强制更新）" : "") << "，在线客户端将在一秒内收到通知\n";
      return 0;
    }
  } catch (const std::exception& e) {
    err << "数据库错误：" << e.what() << "\n";
    return 1;
  }
  return usage(err);
}

}  // namespace kx::service
