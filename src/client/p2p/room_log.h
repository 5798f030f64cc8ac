#pragma once
// The room log: timestamped lines about channels and local connections. Adding never blocks a
// network handler; one writer thread appends them, in the order added, to the daily file and to
// the room-log box.
#include "client/app/state.h"
#include "client/p2p/join_view.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kx::client {

class RoomLog {
public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// Lines go to runDir/kavrix/logs/p2p/yyyy-MM-dd.log. The writer starts at once.
  RoomLog(std::filesystem::path runDir, Clock now = {});
  ~RoomLog();  ///< stop()

  /// Adds a line (connection ID 0 for channel events); returns at once.
  void add(std::uint64_t connectionId, std::string text);
  /// Empties the room-log box (a new join).
  void clearBox();
  /// Ends the writer after the lines already added (the closing flag).
  void stop();
  /// Blocks until every line added so far is written (tests, the cli before exit).
  void flush();

  StateCell<RoomLogView>& view() { return view_; }
  std::filesystem::path directory() const { return dir_; }

  /// "[ " + time + " ] [ P2P ] [ 连接ID：" + id + " ] " + text
  static std::string formatLine(const std::string& time, std::uint64_t connectionId, const std::string& text);
  /// "yyyy-MM-dd hh:mm:ss" of a moment in local time.
  static std::string timeText(std::chrono::system_clock::time_point t);

private:
  struct Entry {
    std::string time, text;
    std::uint64_t id = 0;
  };
  void writerLoop(std::stop_token st);
  void write(const Entry& e);

  std::filesystem::path dir_;
  Clock now_;
  std::mutex mtx_;
  std::condition_variable_any cv_;
  std::deque<Entry> queue_;
  std::uint64_t added_ = 0, written_ = 0;
  StateCell<RoomLogView> view_;
  std::jthread writer_;
};

}  // namespace kx::client
