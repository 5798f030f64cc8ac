/*
 * Publishes new client builds from the command line, finds the stored file for a download path and
 * builds the message that offers a release to clients. runRelease checks its arguments, copies the
 * builds into a folder named after the version, takes their digests, and only then records the
 * release and queues the "update" command. The url it records has the form releaseFileForPath
 * takes apart again, and updateInfoMessage puts the server's base address in front of it. Both
 * directions use plainVersion and the same two program names, so what is published can also be
 * served.
 */
#include "service/terminal/releases.h"

#include "core/codec/file_digest.h"
#include "service/config.h"

#include <algorithm>
#include <fstream>
#include <ostream>
#include <system_error>

namespace kx::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProgramName = "kavrix";
constexpr std::string_view kTunnelName = "q7tunnel";

// Digits and single dots only ("1.0.8"): safe as a folder name and as a path piece.
bool plainVersion(std::string_view v) {
  // Refusing a dot at the end also keeps the look at v[i + 1] below inside the string.
  if (v.empty() || v.size() > 32 || v.front() == '.' || v.back() == '.') return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    // A dot must not be followed by another, and anything else must be a digit: "1.0.8" passes,
    // "1..8" and "1.0b" do not.
    if (c == '.' ? v[i + 1] == '.' : (c < '0' || c > '9')) return false;
  }
  return true;
}

fs::path releasesDir(const fs::path& serviceDir) { return serviceDir / "releases"; }

int usage(std::ostream& err) {
  err << "用法：kavrix-service release add --dir D FILE VERSION [--mandatory] [--tunnel FILE]\n"
         "  发布新版本：保存 FILE（新的 kavrix）与可选的 q7tunnel，计算 MD5 和 SHA-256，经服务的 HTTP 端口\n"
         "  提供下载，并通知所有在线客户端；--mandatory 为强制更新\n";
  return 2;
}

// Copies src to dst through a temporary file beside it, so a reader never sees half a build.
bool copyWhole(const fs::path& src, const fs::path& dst, std::string& error) {
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // replaces dst in one step.
  fs::path part = dst;
  part += ".part";
  std::error_code ec;
  // Overwriting lets a ".part" left by an interrupted copy be replaced.
  fs::copy_file(src, part, fs::copy_options::overwrite_existing, ec);
  // Sets exactly these permissions, dropping the execute, group and other bits copied from the
  // source. Done before the rename, so dst appears with its final mode.
  if (!ec) fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (!ec) fs::rename(part, dst, ec);
  if (ec) {
    fs::remove(part, ec);
    error = "无法保存 " + dst.string() + "：" + ec.message();
    return false;
  }
  return true;
}

}  // namespace

json::Json updateInfoMessage(const db::Release& release, const std::string& base, bool extended) {
  auto absolute = [&](const std::string& url) { return url.empty() || url.front() != '/' ? url : base + url; };
  json::Json m = json::Json::object();
  m["type"] = "update_info";
  m["result"] = "yes";
  m["msg"] = "";
  m["url"] = absolute(release.url);
  m["md5"] = release.md5;
  m["is_close"] = release.force ? "真" : "假";
  m["new"] = release.version;
  if (extended) {
    // A release without a stored SHA-256 or tunnel build leaves those fields out instead of
    // sending them empty.
    if (!release.sha256.empty()) m["sha256"] = release.sha256;
    if (!release.tunnelUrl.empty()) {
      m["tunnel_url"] = absolute(release.tunnelUrl);
      m["tunnel_md5"] = release.tunnelMd5;
      m["tunnel_sha256"] = release.tunnelSha256;
    }
  }
  return m;
}

std::optional<fs::path> releaseFileForPath(const fs::path& serviceDir, std::string_view path) {
  if (!path.starts_with(kReleasePathPrefix)) return std::nullopt;
  path.remove_prefix(kReleasePathPrefix.size());
  // Split at the first slash, so any further slash ends up in the name and fails the match below.
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view version = path.substr(0, slash), name = path.substr(slash + 1);
  if (!plainVersion(version)) return std::nullopt;
  // known refers to one of the constants, not to the request's text, and the file path is built
  // from it.
  const std::string_view known = name == kProgramName ? kProgramName : name == kTunnelName ? kTunnelName : "";
  if (known.empty()) return std::nullopt;
  fs::path file = releasesDir(serviceDir) / std::string(version) / std::string(known);
  std::error_code ec;
  // symlink_status looks at the link itself, so a symbolic link is not a regular file here and is
  // not served.
  const auto st = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxReleaseFile) return std::nullopt;
  return file;
}

// Returns 2 for misuse, 1 when the release cannot be made and 0 once it is recorded and announced.
int runRelease(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] != "add") return usage(err);
  std::string dir, tunnel;
  bool mandatory = false;
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that lacks its value as the last argument fails this test, falls through to the
    // "--" check and ends in the usage text.
    if (a == "--dir" && i + 1 < args.size()) dir = args[++i];
    else if (a == "--tunnel" && i + 1 < args.size()) tunnel = args[++i];
    else if (a == "--mandatory") mandatory = true;
    else if (a.rfind("--", 0) == 0) return usage(err);
    else positional.push_back(a);
  }
  if (dir.empty() || positional.size() != 2) return usage(err);
  const fs::path file = positional[0];
  const std::string& version = positional[1];
  if (!plainVersion(version)) {
    err << "版本号格式应为 1.0.8 这样的数字\n";
    return 1;
  }
  const fs::path database = fs::path(dir) / db::kDatabaseFileName;
  std::error_code ec;
  if (!fs::exists(database, ec)) {
    err << "找不到数据库 " << database.string() << "，请先运行 kavrix-service init --dir " << dir << "\n";
    return 1;
  }
  // Both builds are checked before anything is written. Without --tunnel the second path is empty
  // and skipped.
  for (const fs::path& f : {file, fs::path(tunnel)}) {
    if (f.empty()) continue;
    // Anything but a regular file counts as size 0 and is refused like an empty one.
    const auto size = fs::is_regular_file(f, ec) ? fs::file_size(f, ec) : 0;
    if (ec || size == 0) {
      err << "找不到文件或文件为空：" << f.string() << "\n";
      return 1;
    }
    if (size > kMaxReleaseFile) {
      err << "文件 " << f.string() << " 超过 " << (kMaxReleaseFile >> 20) << " MB，不能发布\n";
      return 1;
    }
  }
  const fs::path target = releasesDir(dir) / version;
  if (fs::exists(target, ec)) {
    // Clients may be downloading it: a version once published never changes its bytes.
    err << "版本 " << version << " 已发布过，请使用新的版本号\n";
    return 1;
  }
  try {
    db::Store store(database);
    if (const auto latest = store.latestRelease()) {
      const auto cmp = compareVersions(version, latest->version);
      // An equal version is refused too, so each comparable release is newer than the latest one.
      if (cmp && *cmp <= 0) {
        err << "版本 " << version << " 不比已发布的 " << latest->version << " 新\n";
        return 1;
      }
    }
    // The error is not read here: without the folder the first copyWhole fails and reports it.
    fs::create_directories(target, ec);
    std::string error;
    db::Release r;
    r.version = version;
    r.force = mandatory;
    // Stores one build under its fixed name and fills in url and digests only on success; on
    // failure the reason is left in error.
    auto publish = [&](const fs::path& from, std::string_view name, std::string& url, std::string& md5,
                       std::string& sha256) {
      const fs::path stored = target / std::string(name);
      if (!copyWhole(from, stored, error)) return false;
      // The digests of the stored copy: what clients download is what they are checked against.
      const auto d = codec::fileDigests(stored);
      if (!d) {
        error = "无法读取 " + stored.string();
        return false;
      }
      url = std::string(kReleasePathPrefix) + version + "/" + std::string(name);
      md5 = d->md5;
      sha256 = d->sha256;
      return true;
    };
    if (!publish(file, kProgramName, r.url, r.md5, r.sha256) ||
        (!tunnel.empty() && !publish(tunnel, kTunnelName, r.tunnelUrl, r.tunnelMd5, r.tunnelSha256))) {
      // The whole folder goes, including a main program already copied; left behind, it would make
      // the next try look like a published version.
      fs::remove_all(target, ec);
      err << error << "\n";
      return 1;
    }
    // The files are in place before the release is recorded, and it is recorded before the command
    // that announces it.
    store.addRelease(r);
    store.addCommand("update", r.version);
    out << "已发布版本 " << r.version << (r.force ? "（强制更新）" : "") << "：kavrix MD5 " << r.md5 << "，SHA-256 "
        << r.sha256 << (r.tunnelUrl.empty() ? "" : "；q7tunnel MD5 " + r.tunnelMd5) << "，下载地址 " << r.url
        << "（服务的 HTTP 端口），在线客户端将在一秒内收到通知\n";
    return 0;
  } catch (const std::exception& e) {
    fs::remove_all(target, ec);
    err << "发布失败：" << e.what() << "\n";
    return 1;
  }
}

}  // namespace kx::service
