/*
 * Writes the log lines of a room to a daily file and to the on-screen box from one background
 * thread. add() only stamps and queues a line, so callers do not wait for the disk; the writer
 * takes lines in order and counts them. flush() compares that count with the number added, and
 * stop() lets the queue empty before joining.
 */
#include "client/p2p/room_log.h"

#include "core/text/text.h"

#include <ctime>
#include <fstream>

namespace kx::client {

RoomLog::RoomLog(std::filesystem::path runDir, Clock now)
    : dir_(runDir / "kavrix" / "logs" / "p2p"), now_(now ? std::move(now) : Clock([] {
        return std::chrono::system_clock::now();
      })) {
  // Started in the constructor body, once the directory and the clock it depends on are set.
  writer_ = std::jthread([this](std::stop_token st) { writerLoop(st); });
}

RoomLog::~RoomLog() { stop(); }

std::string RoomLog::timeText(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string RoomLog::formatLine(const std::string& time, std::uint64_t connectionId, const std::string& text) {
  return "[ " + time + " ] [ P2P ] [ 连接ID：" + std::to_string(connectionId) + " ] " + text;
}

void RoomLog::add(std::uint64_t connectionId, std::string text) {
  {
    std::lock_guard l(mtx_);
    // Stamped when added, not when written, so a backlog does not shift the times.
    queue_.push_back(Entry{timeText(now_()), std::move(text), connectionId});
    ++added_;
  }
  cv_.notify_all();
}

void RoomLog::clearBox() {
  // Empties the box only; the file and the appended count are left as they are.
  view_.update([](RoomLogView& v) { v.lines.clear(); });
}

void RoomLog::stop() {
  if (writer_.joinable()) {
    writer_.request_stop();
    cv_.notify_all();
    writer_.join();
  }
}

void RoomLog::flush() {
  std::unique_lock l(mtx_);
  // Lines added after this point are not waited for: with 7 added and 5 written, it returns once 7
  // are written.
  const auto target = added_;
  cv_.wait(l, [&] { return written_ >= target || !writer_.joinable(); });
}

void RoomLog::writerLoop(std::stop_token st) {
  std::unique_lock l(mtx_);
  for (;;) {
    cv_.wait(l, st, [&] { return !queue_.empty(); });
    // Lines added before the closing flag still reach the file.
    if (queue_.empty()) break;
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    // Released while writing, so add() is not blocked by file access.
    l.unlock();
    write(e);
    l.lock();
    // Counted only after write() returns, so a flushed line has already been through both the file
    // and the box.
    ++written_;
    cv_.notify_all();
  }
  written_ = added_;
  cv_.notify_all();
}

void RoomLog::write(const Entry& e) {
  const std::string line = formatLine(e.time, e.id, e.text);
  // Failures to write the file are not reported: the box still shows the line.
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  // The first ten characters of the stamp are the date, so a line queued before midnight goes to
  // that day's file even if written later.
  std::ofstream out(dir_ / (e.time.substr(0, 10) + ".log"), std::ios::binary | std::ios::app);
  if (out) out << line << "\r\n";
  view_.update([&](RoomLogView& v) {
    v.lines.push_back(line);
    // Keeps growing when old lines are dropped from the box, so it can exceed the number of lines
    // held.
    ++v.appended;
    while (v.lines.size() > RoomLogView::kMaxLines) v.lines.pop_front();
  });
}

}  // namespace kx::client
