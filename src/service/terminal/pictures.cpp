#include "service/terminal/pictures.h"

#include "core/codec/codec.h"

#include <httplib.h>

#include <chrono>

namespace kx::service {

namespace {
constexpr std::string_view kPrefix = "/template/";
constexpr std::string_view kSuffix = ".png";
}  // namespace

std::optional<std::string_view> templatePicture(std::string_view name) {
  for (const Picture& p : templatePictures())
    if (!name.empty() && p.name == name) return p.bytes;
  return std::nullopt;
}

std::optional<std::string_view> pictureForPath(std::string_view path) {
  if (path.size() <= kPrefix.size() + kSuffix.size() || !path.starts_with(kPrefix) || !path.ends_with(kSuffix))
    return std::nullopt;
  const std::string_view name = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  if (auto picture = templatePicture(name)) return picture;
  // The HTTP layer already decodes %XX once; a name that still holds escapes (or '+' for a
  // space) was encoded on top of that.
  return templatePicture(codec::urlDecode(name));
}

PictureServer::PictureServer() = default;

PictureServer::~PictureServer() { stop(); }

bool PictureServer::start(const std::string& host, std::uint16_t port, std::string& error) {
  server_ = std::make_unique<httplib::Server>();
  // A handful of threads is plenty for pictures fetched once per client and cached on disk.
  server_->new_task_queue = [] { return new httplib::ThreadPool(2); };
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  server_->set_keep_alive_max_count(10);
  server_->Get(R"(/template/.+)", [](const httplib::Request& req, httplib::Response& res) {
    if (const auto picture = pictureForPath(req.path)) {
      res.set_content(picture->data(), picture->size(), "image/png");
      res.set_header("Cache-Control", "max-age=86400");
    } else {
      res.status = 404;
      res.set_content("not found", "text/plain");
    }
  });
  const int bound = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    error = "无法监听模版图片端口 " + host + ":" + std::to_string(port);
    server_.reset();
    return false;
  }
  port_ = static_cast<std::uint16_t>(bound);
  done_ = false;
  thread_ = std::thread([this, server = server_.get()] {
    server->listen_after_bind();
    done_ = true;
  });
  return true;
}

void PictureServer::stop() {
  if (!server_) return;
  // A stop before the accept loop runs would be lost and leave the thread listening.
  while (thread_.joinable() && !server_->is_running() && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  port_ = 0;
}

}  // namespace kx::service
