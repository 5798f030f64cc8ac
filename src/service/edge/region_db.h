#pragma once
// Where an address is: a MaxMind DB file (GeoIP2/GeoLite2 City or Country layout) read with
// libmaxminddb. Lookups are safe from any thread once the file is open.
#include <asio/ip/address.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kx::service {

/// The names an address has in the database.
struct Region {
  std::string country;             ///< ISO code ("CN"); empty when the database does not know it
  std::vector<std::string> names;  ///< Chinese and English names of the country, provinces and city
};

class RegionDb {
public:
  /// Opens the file; on failure the database stays closed and error says why (Chinese).
  explicit RegionDb(const std::filesystem::path& file, std::string* error = nullptr);
  ~RegionDb();
  RegionDb(const RegionDb&) = delete;
  RegionDb& operator=(const RegionDb&) = delete;

  bool open() const { return db_ != nullptr; }
  /// Nothing known (or no database): an empty region.
  Region lookup(const asio::ip::address& address) const;

private:
  struct Handle;
  std::unique_ptr<Handle> db_;
};

}  // namespace kx::service
