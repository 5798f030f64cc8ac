#pragma once
// Client builds published by `kavrix-service release add`: stored under the service directory
// (releases/<version>/kavrix and …/q7tunnel), served over the service's HTTP port under
// /release/<version>/<name>, and offered to clients with update_info.
#include "core/json/json.h"
#include "service/db/store.h"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::service {

/// The largest build `release add` takes and the HTTP port serves.
inline constexpr std::uintmax_t kMaxReleaseFile = 512ull << 20;
inline constexpr std::string_view kReleasePathPrefix = "/release/";

/// The update_info push of a release. A url without a scheme names a build served here and is
/// put under base ("http://host:port"). extended adds `sha256` and the tunnel program's build
/// (`tunnel_url`, `tunnel_md5`, `tunnel_sha256`), for clients that announced themselves.
json::Json updateInfoMessage(const db::Release& release, const std::string& base, bool extended);

/// The stored file a request path names ("/release/1.0.8/kavrix"): the version must read as a
/// version and the name is one of the two programs; the path is rebuilt from those, never taken
/// from the request. Nothing when there is no such regular file within the size limit.
std::optional<std::filesystem::path> releaseFileForPath(const std::filesystem::path& serviceDir,
                                                        std::string_view requestPath);

/// `kavrix-service release add --dir D FILE VERSION [--mandatory] [--tunnel FILE]`; args are
/// what follows "release". Exit code as the other commands (2 for misuse).
int runRelease(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kx::service
