#pragma once
// The room templates a new database starts with. The picture tool draws one picture per name, so
// the list lives here, apart from the storage code.
namespace kx::service::db {

struct SeedTemplate {
  const char* name;
  const char* protocol;
  const char* port;
  const char* natPort;  ///< "0" = a random public port; "" for web rooms = a free domain
};

inline constexpr SeedTemplate kSeedTemplates[] = {
    {"远程桌面", "TCP", "3389", "0"},      {"我的世界 Java 版", "TCP", "25565", "0"},
    {"我的世界 基岩版", "UDP", "19132", "0"}, {"网站 HTTP", "HTTP", "80", ""},
    {"网站 HTTPS", "HTTPS", "443", ""},    {"SSH 远程终端", "TCP", "22", "0"},
    {"泰拉瑞亚", "TCP", "7777", "0"},       {"NAS 文件管理", "HTTP", "5000", ""},
};

}  // namespace kx::service::db
