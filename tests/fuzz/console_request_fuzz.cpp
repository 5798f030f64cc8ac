// Hostile bytes on the console port: the request reader must judge any input in any cut without
// crashing or growing past its bounds, and the answer to any body must be one JSON object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "service/edge/console_api.h"

using namespace kx::service;

namespace {

struct Backend : ConsoleBackend {
  Access access(std::int64_t natId, std::string_view token) override {
    return natId % 3 == 0 ? Access::NoRoom : token.empty() ? Access::BadToken : Access::Ok;
  }
  ConsoleFigures figures(std::int64_t) override { return {1, 2, 3, 4, 5}; }
  std::string log(std::int64_t, int minutes) override { return std::string(static_cast<std::size_t>(minutes % 97), 'l'); }
  void charge(std::int64_t, std::uint64_t) override {}
  std::vector<ConsoleConnection> connections(std::int64_t natId) override {
    return std::vector<ConsoleConnection>(static_cast<std::size_t>(natId % 23), {7, "1.2.3.4", "国内", "中国", 1, 2, 3});
  }
  bool disconnect(std::int64_t, std::uint32_t cid, bool) override { return cid % 2 == 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ConsoleRequestReader reader;
  std::size_t pos = 0, step = size ? data[0] % 61 + 1 : 1;
  auto state = ConsoleRequestReader::State::NeedMore;
  while (pos < size && state == ConsoleRequestReader::State::NeedMore) {
    const std::size_t n = std::min(step, size - pos);
    state = reader.feed(input.substr(pos, n));
    pos += n;
    step = step * 3 % 97 + 1;
  }
  if (state == ConsoleRequestReader::State::Done && reader.body().size() > ConsoleRequestReader::kMaxBody) __builtin_trap();

  // The whole input as a body too, so the answers see JSON the seeds shape.
  Backend backend;
  for (std::string_view body : {std::string_view(reader.body()), input}) {
    const auto reply = kx::json::parse(consoleAnswer(backend, body));
    if (!reply || !reply->is_object()) __builtin_trap();
  }
  return 0;
}
