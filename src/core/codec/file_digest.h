#pragma once
// Digests of a whole file read once in blocks, for builds too large to hold in memory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kx::codec {

struct FileDigests {
  std::string md5, sha256;  ///< lower-case hex
  std::uintmax_t size = 0;
};

/// Nothing when the file cannot be read to its end.
std::optional<FileDigests> fileDigests(const std::filesystem::path& file);

}  // namespace kx::codec
