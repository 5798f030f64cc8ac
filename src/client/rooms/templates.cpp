/*
 * Loads the template list into the stores, maps a page and slot to a template id, and finds or
 * downloads template pictures. templateImage tries the disk cache first, then two spellings of the
 * address, and puts a download in place by renaming a finished file.
 */
#include "client/rooms/templates.h"

#include "core/codec/codec.h"

#include <fstream>
#include <system_error>

namespace kx::client {

int parseTemplates(RoomStores& stores, std::string_view text) {
  const auto records = json::splitRecords(text);
  const int n = static_cast<int>(records.size());
  // Rounds up at three templates a page: 7 give 9 / 3 = 3 pages, 6 give 8 / 3 = 2, and none give
  // 0.
  stores.setTemplateCounters({.page = 1, .pages = (n + 2) / 3, .count = n});
  for (const auto& o : records) {
    TemplateRecord t;
    t.id = json::str(o, "template_id");
    t.name = json::str(o, "template_name");
    t.imageUrl = json::str(o, "template_img_url");
    t.protocol = json::str(o, "template_protocol");
    t.lanIp = json::str(o, "template_n_ip");
    t.lanPort = json::str(o, "template_n_port");
    t.publicPort = json::str(o, "template_nat_port");
    stores.storeTemplate(t);
  }
  return n;
}

// Both arguments count from 1: page 2, slot 1 gives 3 + 1 + 10000 = 10004.
int templateSlotId(int page, int slot) { return (page - 1) * 3 + slot + 10000; }

std::filesystem::path templateImage(const std::filesystem::path& cacheDir, const std::string& name,
                                    const std::string& imageUrl, const ImageFetcher& fetch) {
  // The name becomes a file name: one that could leave the cache folder gets no cache file.
  const bool safeName = !name.empty() && name.find('/') == std::string::npos &&
                        name.find('\\') == std::string::npos && name != "." && name != "..";
  const std::filesystem::path file = cacheDir / (name + ".png");
  std::error_code ec;
  if (safeName && std::filesystem::is_regular_file(file, ec)) return file;
  if (!fetch) return {};

  std::string body = fetch(imageUrl + codec::urlEncode(name) + ".png");
  if (body.size() <= kMinTemplateImageBytes) body = fetch(imageUrl + name + ".png");
  if (body.size() <= kMinTemplateImageBytes || !safeName) return {};

  std::filesystem::create_directories(cacheDir, ec);
  // Written under another name first, so a write that breaks off is not taken for a cached picture
  // by the check above.
  const std::filesystem::path part = cacheDir / (name + ".png.part");
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out.write(body.data(), static_cast<std::streamsize>(body.size()))) return {};
  }
  std::filesystem::rename(part, file, ec);
  if (ec) {
    std::filesystem::remove(part, ec);
    return {};
  }
  return file;
}

}  // namespace kx::client
