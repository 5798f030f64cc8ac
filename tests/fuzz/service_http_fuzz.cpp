// Hostile request heads on the service's HTTP port: the request line reader and what each path
// may reach (template pictures, published builds, the face check pages) must judge any input
// without crashing, and a build is only ever one of the two files of a published version.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "service/db/store.h"
#include "service/terminal/identity.h"
#include "service/terminal/pictures.h"
#include "service/terminal/releases.h"

using namespace kx::service;
namespace fs = std::filesystem;

namespace {

struct World {
  fs::path dir = fs::temp_directory_path() / ("kx-service-http-fuzz-" + std::to_string(::getpid()));
  db::Store* store = nullptr;
  IdentityService* identity = nullptr;
  World() {
    fs::create_directories(dir / "releases" / "1.0.8");
    std::ofstream(dir / "releases" / "1.0.8" / "kavrix") << "build";
    std::ofstream(dir / "releases" / "1.0.8" / "q7tunnel") << "tunnel";
    std::ofstream(dir / "releases" / "secret") << "not a build";
    store = new db::Store(dir / db::kDatabaseFileName, true);
    identity = new IdentityService(*store, "http://127.0.0.1:1", [] { return std::int64_t{0}; });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto request = parseRequestLine(head);
  if (!request) return 0;
  (void)pictureForPath(request->path);
  if (const auto file = releaseFileForPath(world.dir, request->path)) {
    const fs::path rel = file->lexically_relative(world.dir / "releases");
    const std::string name = rel.filename().string();
    const bool oneOfTwo = name == "kavrix" || name == "q7tunnel";
    if (rel.empty() || rel.begin()->string() == ".." || std::distance(rel.begin(), rel.end()) != 2 || !oneOfTwo)
      __builtin_trap();
  }
  (void)world.identity->page(request->method, request->path);
  return 0;
}
