#include "service/terminal/pictures.h"

#include "core/codec/codec.h"

#include <cstddef>  // before Asio: see core/net/io_pool.h

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstdio>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <thread>
#include <vector>

namespace kx::service {

namespace {
constexpr std::string_view kPrefix = "/template/";
constexpr std::string_view kSuffix = ".png";
// A GET of a picture has a short head; anything longer is not a client of ours.
constexpr std::size_t kMaxRequestHead = 8192;

using asio::ip::tcp;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target: the query dropped and %XX decoded once; '+' is a path character
// here, not a space.
std::string requestPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    const int hi = target[i] == '%' && i + 2 < target.size() ? hexDigit(target[i + 1]) : -1;
    const int lo = hi >= 0 ? hexDigit(target[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

std::string statusHead(std::string_view status, std::string_view type, std::size_t length,
                       std::string_view extra = {}) {
  std::string head = "HTTP/1.1 ";
  head.append(status);
  head += "\r\nContent-Type: ";
  head.append(type);
  head += "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  head.append(extra);
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

std::optional<RequestLine> parseRequestLine(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  return RequestLine{line.substr(0, sp1), requestPath(line.substr(sp1 + 1, sp2 - sp1 - 1))};
}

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

// Asio rather than cpp-httplib: its time-outs are per read, so a client sending one byte every few
// seconds held a pool thread for ever, and its task queue cannot refuse a connection. Here nothing
// blocks, so one thread serves every client; each connection has one deadline for the whole
// exchange and a place under a global and a per-address cap.
struct PictureServer::PageTable {
  std::mutex mtx;
  std::vector<std::pair<std::string, PageHandler>> handlers;

  std::optional<HttpPage> find(std::string_view method, std::string_view path) {
    PageHandler handler;
    {
      std::lock_guard lock(mtx);
      for (const auto& [prefix, h] : handlers)
        if (path.starts_with(prefix)) handler = h;
    }
    if (!handler) return std::nullopt;
    try {
      auto page = handler(method, path);
      return page ? std::move(page) : HttpPage{"404 Not Found", "text/plain", "not found"};
    } catch (const std::exception&) {
      return HttpPage{"500 Internal Server Error", "text/plain", "server error"};
    }
  }
};

struct PictureServer::Impl {
  PictureLimits limits;
  PictureServer::FileLookup files;
  std::shared_ptr<PictureServer::PageTable> pages;
  std::size_t open = 0;
  std::map<asio::ip::address, std::size_t> perAddress;
  bool capLogged = false;
  // Sessions left in the context when it goes away update the counts above, so they come first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  std::thread thread;

  void accept();
  void admit(tcp::socket socket);
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
  Session(PictureServer::Impl& server, tcp::socket socket, asio::ip::address from)
      : server_(server), socket_(std::move(socket)), from_(from), deadline_(socket_.get_executor()) {
    ++server_.open;
    ++server_.perAddress[from_];
  }
  ~Session() {
    --server_.open;
    if (const auto it = server_.perAddress.find(from_); it != server_.perAddress.end() && --it->second == 0)
      server_.perAddress.erase(it);
  }

  void start() {
    deadline_.expires_after(server_.limits.deadline);
    deadline_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->close();
    });
    asio::async_read_until(socket_, asio::dynamic_buffer(head_, kMaxRequestHead), "\r\n\r\n",
                           [self = shared_from_this()](std::error_code ec, std::size_t) {
                             if (ec) self->finish();
                             else self->answer();
                           });
  }

private:
  void answer() {
    const auto request = parseRequestLine(head_);
    std::string_view body;
    if (!request) {
      reply_ = statusHead("400 Bad Request", "text/plain", 11);
      body = "bad request";
    } else if (const auto page = pageFor(request->method, request->path)) {
      page_ = std::move(*page);
      reply_ = statusHead(page_.status, page_.type, page_.body.size(), "Cache-Control: no-store\r\n");
      body = page_.body;
    } else if (request->method != "GET") {
      reply_ = statusHead("405 Method Not Allowed", "text/plain", 18, "Allow: GET\r\n");
      body = "method not allowed";
    } else if (const auto picture = pictureForPath(request->path)) {
      reply_ = statusHead("200 OK", "image/png", picture->size(), "Cache-Control: max-age=86400\r\n");
      body = *picture;  // built into the program: outlives every write
    } else if (openFile(request->path)) {
      return sendFile();
    } else {
      reply_ = statusHead("404 Not Found", "text/plain", 9);
      body = "not found";
    }
    const std::array<asio::const_buffer, 2> out{asio::buffer(reply_), asio::buffer(body.data(), body.size())};
    asio::async_write(socket_, out, [self = shared_from_this()](std::error_code ec, std::size_t) {
      if (ec) return self->finish();
      // Closing with unread bytes would reset the connection and could cost the client the end
      // of the answer; wait for its close instead, still under the deadline.
      std::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->drain();
    });
  }

  bool openFile(const std::string& path) {
    if (!server_.files) return false;
    const auto file = server_.files(path);
    if (!file) return false;
    file_.reset(std::fopen(file->c_str(), "rb"));
    if (!file_ || std::fseek(file_.get(), 0, SEEK_END) != 0) return false;
    const long size = std::ftell(file_.get());
    if (size < 0 || std::fseek(file_.get(), 0, SEEK_SET) != 0) return false;
    left_ = static_cast<std::size_t>(size);
    return true;
  }

  // A build is larger than a picture: the whole exchange may take as long as at the slowest
  // rate still worth serving, and no longer.
  void sendFile() {
    constexpr std::size_t kSlowestRate = 16 * 1024;  // bytes a second
    deadline_.expires_after(server_.limits.deadline + std::chrono::seconds(left_ / kSlowestRate));
    deadline_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->close();
    });
    reply_ = statusHead("200 OK", "application/octet-stream", left_);
    asio::async_write(socket_, asio::buffer(reply_), [self = shared_from_this()](std::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->sendChunk();
    });
  }

  void sendChunk() {
    if (left_ == 0) {
      file_.reset();
      std::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      return drain();
    }
    chunk_.resize(std::min<std::size_t>(left_, 64 * 1024));
    if (std::fread(chunk_.data(), 1, chunk_.size(), file_.get()) != chunk_.size()) return finish();  // shrank under us
    left_ -= chunk_.size();
    asio::async_write(socket_, asio::buffer(chunk_), [self = shared_from_this()](std::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->sendChunk();
    });
  }

  std::optional<HttpPage> pageFor(std::string_view method, const std::string& path) {
    if ((method != "GET" && method != "POST") || !server_.pages) return std::nullopt;
    return server_.pages->find(method, path);
  }

  void drain() {
    socket_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](std::error_code ec, std::size_t) {
      if (ec) self->finish();
      else self->drain();
    });
  }

  void close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  void finish() {
    deadline_.cancel();
    close();
  }

  PictureServer::Impl& server_;
  tcp::socket socket_;
  asio::ip::address from_;
  asio::steady_timer deadline_;
  std::string head_, reply_;
  HttpPage page_;
  std::array<char, 512> sink_;
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::size_t left_ = 0;
  std::vector<char> chunk_;
};

}  // namespace

void PictureServer::Impl::accept() {
  acceptor.async_accept([this](std::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      acceptRetry.expires_after(std::chrono::milliseconds(100));
      acceptRetry.async_wait([this](std::error_code e) {
        if (!e) accept();
      });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void PictureServer::Impl::admit(tcp::socket socket) {
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return;
  const auto it = perAddress.find(peer.address());
  if (open >= limits.maxConnections || (it != perAddress.end() && it->second >= limits.maxPerAddress)) {
    if (!capLogged) {
      std::fprintf(stderr, "模版图片服务连接数已达上限，多出的连接被直接关闭\n");
      capLogged = true;
    }
    return;  // the socket closes as it goes out of scope
  }
  std::make_shared<Session>(*this, std::move(socket), peer.address())->start();
}

PictureServer::PictureServer() = default;

PictureServer::~PictureServer() { stop(); }

bool PictureServer::start(const std::string& host, std::uint16_t port, std::string& error,
                          const PictureLimits& limits) {
  stop();
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->files = files_;
  if (!pages_) pages_ = std::make_shared<PageTable>();
  impl->pages = pages_;
  std::error_code ec;
  tcp::resolver resolver(impl->io);
  const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (!ec && !found.empty()) {
    const tcp::endpoint at = found.begin()->endpoint();
    impl->acceptor.open(at.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(at, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec || found.empty()) {
    error = "无法监听模版图片端口 " + host + ":" + std::to_string(port);
    return false;
  }
  port_ = impl->acceptor.local_endpoint(ec).port();
  impl->accept();
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  impl_ = std::move(impl);
  return true;
}

void PictureServer::stop() {
  if (!impl_) return;
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_.reset();  // closes the listener and every connection still open
  port_ = 0;
}

void PictureServer::addPages(std::string prefix, PageHandler handler) {
  // Made before any start, so a server started later sees the pages too.
  if (!pages_) pages_ = std::make_shared<PageTable>();
  std::lock_guard lock(pages_->mtx);
  pages_->handlers.emplace_back(std::move(prefix), std::move(handler));
}

}  // namespace kx::service
