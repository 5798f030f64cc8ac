/*
 * Finds the country and place names of an address in a memory-mapped MaxMind DB file. The
 * constructor opens the file once and keeps a handle only on success; lookup() turns the address
 * into a sockaddr, finds its entry and pulls the names out through text(). A failed lookup yields
 * an empty region and an absent name is left out, so callers need no error path.
 */
#include "service/edge/region_db.h"

#include <maxminddb.h>

#include <netinet/in.h>

#include <cstring>
#include <vector>

namespace kx::service {

struct RegionDb::Handle {
  MMDB_s mmdb{};
  bool opened = false;  // a failed MMDB_open leaves nothing to close
  ~Handle() {
    if (opened) MMDB_close(&mmdb);
  }
};

RegionDb::RegionDb(const std::filesystem::path& file, std::string* error) {
  auto handle = std::make_unique<Handle>();
  const int status = MMDB_open(file.c_str(), MMDB_MODE_MMAP, &handle->mmdb);
  if (status != MMDB_SUCCESS) {
    if (error) *error = "无法打开地区数据库 " + file.string() + "：" + MMDB_strerror(status);
    return;
  }
  handle->opened = true;
  db_ = std::move(handle);
}

// Defined here because Handle is incomplete in the header, where unique_ptr could not delete it.
RegionDb::~RegionDb() = default;

namespace {

std::string text(MMDB_entry_s& entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING)
    return {};
  // The string in the database has no terminating zero, so its length must be passed.
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace

Region RegionDb::lookup(const asio::ip::address& address) const {
  Region out;
  if (!db_) return out;
  // An IPv4 user on a dual-stack socket is looked up as the IPv4 address it is.
  asio::ip::address a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  sockaddr_storage storage{};
  if (a.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    const auto bytes = a.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    const auto bytes = a.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
  }
  int error = 0;
  MMDB_lookup_result_s result = MMDB_lookup_sockaddr(&db_->mmdb, reinterpret_cast<const sockaddr*>(&storage), &error);
  if (error != MMDB_SUCCESS || !result.found_entry) return out;

  const char* const iso[] = {"country", "iso_code", nullptr};
  out.country = text(result.entry, iso);
  auto names = [&](std::initializer_list<const char*> at) {
    for (const char* language : {"zh-CN", "en"}) {
      std::vector<const char*> path(at);
      // libmaxminddb wants a path of keys ending in nullptr, with array positions as decimal text:
      // "subdivisions", "0", "names", "en", nullptr.
      path.insert(path.end(), {"names", language, nullptr});
      if (std::string name = text(result.entry, path.data()); !name.empty()) out.names.push_back(std::move(name));
    }
  };
  // Widest area first; locationText() in relay_server.cpp joins the names in this order.
  names({"country"});
  names({"subdivisions", "0"});
  names({"subdivisions", "1"});
  names({"city"});
  return out;
}

}  // namespace kx::service
