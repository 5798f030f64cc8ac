#pragma once
// Writes a tiny MaxMind DB file (IPv4 tree, 24-bit records, GeoIP2 City layout) so the region
// lookups can be tested without a real database or the network.
#include <filesystem>
#include <string>
#include <vector>

namespace kx::service::test {

struct MmdbNetwork {
  std::string network;  ///< IPv4 address of the network
  int prefix = 24;      ///< 1-32
  std::string isoCode, countryZh, countryEn;
  std::string provinceZh, provinceEn;  ///< empty: no subdivision
  std::string cityZh, cityEn;          ///< empty: no city
};

/// The file's bytes.
std::string buildMmdb(const std::vector<MmdbNetwork>& networks);
void writeMmdb(const std::filesystem::path& file, const std::vector<MmdbNetwork>& networks);

/// The networks the tests use: 127.0.9.0/24 Hangzhou (China), 127.0.10.0/24 Los Angeles (United
/// States), 127.0.11.0/24 Japan without province or city.
std::vector<MmdbNetwork> testNetworks();

}  // namespace kx::service::test
