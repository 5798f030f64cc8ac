#pragma once
// The template pictures the room editor shows, built into the program, and the small HTTP
// server that hands them out under /template/<name>.png (GET only, one request per connection).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

/// The request line of an HTTP head: the method and the target's path (the query dropped, %XX
/// decoded once). Nothing unless the first line reads "METHOD TARGET HTTP/1.x".
struct RequestLine {
  std::string_view method;  ///< points into the head
  std::string path;
};
std::optional<RequestLine> parseRequestLine(std::string_view head);

/// What one slow or hostile client can hold of the picture server.
struct PictureLimits {
  /// From accept to the last byte of the answer: a client trickling its request is cut here,
  /// however often single bytes arrive.
  std::chrono::milliseconds deadline{20000};
  std::size_t maxConnections = 256;
  std::size_t maxPerAddress = 8;
};

/// A page made on request by a feature beside the pictures (a simulated provider's page).
struct HttpPage {
  std::string status = "200 OK";
  std::string type = "text/html; charset=utf-8";
  std::string body;
};
/// Method ("GET" or "POST") and decoded path → the page, or nothing for 404. Runs on the
/// server's thread; request bodies are never read, so what a POST means is in its path.
using PageHandler = std::function<std::optional<HttpPage>(std::string_view method, std::string_view path)>;

class PictureServer {
public:
  PictureServer();
  ~PictureServer();
  PictureServer(const PictureServer&) = delete;
  PictureServer& operator=(const PictureServer&) = delete;

  /// Files served beside the pictures (the stored client builds): the file a decoded request
  /// path names, or nothing. The answer streams the file with its Content-Length; the deadline
  /// grows with its size. Set before start().
  using FileLookup = std::function<std::optional<std::filesystem::path>(std::string_view path)>;
  void setFiles(FileLookup lookup) { files_ = std::move(lookup); }

  /// Listens on host:port (port 0 = any); error in Chinese.
  bool start(const std::string& host, std::uint16_t port, std::string& error, const PictureLimits& limits = {});
  void stop();
  std::uint16_t port() const { return port_; }
  /// Serves the paths under prefix with handler, also while running.
  void addPages(std::string prefix, PageHandler handler);

  struct Impl;
  struct PageTable;  // the listener and its connections, known only to pictures.cpp

private:
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<PageTable> pages_;
  std::uint16_t port_ = 0;
  FileLookup files_;
};

}  // namespace kx::service
