#pragma once
// The template pictures the room editor shows, built into the program, and the small HTTP
// server that hands them out under /template/<name>.png.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace kx::service {

struct Picture {
  std::string_view name;   ///< the template name (UTF-8)
  std::string_view bytes;  ///< PNG
};

/// Every embedded picture (generated at build time from src/service/assets/template).
std::span<const Picture> templatePictures();
/// The picture of a template name, matched whole.
std::optional<std::string_view> templatePicture(std::string_view name);
/// The picture a request path asks for ("/template/" + name + ".png", the name percent-encoded
/// or raw UTF-8); nothing for any other path. Never looks at the file system.
std::optional<std::string_view> pictureForPath(std::string_view path);

class PictureServer {
public:
  PictureServer();
  ~PictureServer();
  PictureServer(const PictureServer&) = delete;
  PictureServer& operator=(const PictureServer&) = delete;

  /// Listens on host:port (port 0 = any); error in Chinese.
  bool start(const std::string& host, std::uint16_t port, std::string& error);
  void stop();
  std::uint16_t port() const { return port_; }

private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::uint16_t port_ = 0;
};

}  // namespace kx::service
