#pragma once
// 其他程序集.解析模版 and 其他程序集.模版信息换页: the template store and the three template
// slots of the room editor's quick mode, with their pictures cached on disk.
#include "client/rooms/stores.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kx::client {

/// Responses of this size or less are not pictures.
inline constexpr std::size_t kMinTemplateImageBytes = 51200;

/// Stores every template of a get_template_info text, resets the counters to page 1 and returns
/// the template count.
int parseTemplates(RoomStores& stores, std::string_view text);

/// Template id of slot k (1-3) on page p: (p - 1) * 3 + k + 10000.
int templateSlotId(int page, int slot);

/// Fetches url and returns the body, or empty on failure.
using ImageFetcher = std::function<std::string(const std::string& url)>;

/// The cached picture of a template: cacheDir/name.png when present; otherwise fetched from
/// imageUrl + URL-encoded UTF-8 name + ".png", again with the name unencoded when that gave
/// 51,200 bytes or less, and written to the cache. Empty path when both failed.
std::filesystem::path templateImage(const std::filesystem::path& cacheDir, const std::string& name,
                                    const std::string& imageUrl, const ImageFetcher& fetch);

}  // namespace kx::client
