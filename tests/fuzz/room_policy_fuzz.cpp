// Owner-typed list entries and access times, and room policies as they travel to an edge: nothing
// crashes or hangs, an accepted entry stays accepted, and a policy read back is the one written.
#include "service/edge/room_policy.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kx::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto address = asio::ip::make_address_v4(size > 4 ? (std::uint32_t{data[1]} << 24 | std::uint32_t{data[2]} << 16 |
                                                             std::uint32_t{data[3]} << 8 | data[4])
                                                          : 0x7F000001u);
  switch (data[0] % 3) {
    case 0: {
      const std::string why = checkListEntry(text);
      const Region region{"CN", {std::string(text), "浙江省"}};
      const bool matched = entryMatches(text, address, region);
      // An accepted region name names a region called that ("abroad" names no Chinese address).
      std::string_view name = text;
      while (!name.empty() && std::string_view(" \t\r\n").find(name.front()) != std::string_view::npos) name.remove_prefix(1);
      while (!name.empty() && std::string_view(" \t\r\n").find(name.back()) != std::string_view::npos) name.remove_suffix(1);
      if (why.empty() && name.find_first_of("0123456789.*:") == std::string_view::npos && !matched && name != "国外" &&
          name != "海外")
        std::abort();
      break;
    }
    case 1: {
      const RoomPolicy p = makeRoomPolicy("1", text, text, {std::string(text)}, {}, 2);
      for (const auto& r : p.hours)
        if (r.from < 0 || r.from >= 1440 || r.to < 0 || r.to >= 1440) std::abort();
      (void)judge(p, address, {static_cast<int>(data[0] % 7) + 1, static_cast<int>(size % 1440)}, nullptr, size % 4,
                  false);
      break;
    }
    default: {
      const auto json = kx::json::parse(text);
      if (!json) break;
      const auto policy = policyFromJson(*json);
      if (policy && policyFromJson(toJson(*policy)) != policy) std::abort();
      break;
    }
  }
  return 0;
}
