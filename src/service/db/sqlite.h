#pragma once
// A thin RAII layer over the SQLite C API. Every value goes in through bound parameters; no SQL
// text is ever assembled from data.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kx::service::db {

struct SqlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Statement;

class Database {
public:
  /// Opens (creating when asked) with WAL journaling and a busy timeout, so the admin command
  /// and the running service can share the file.
  explicit Database(const std::filesystem::path& file, bool create = false);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  /// Runs SQL without parameters (schema statements only).
  void exec(const char* sql);
  Statement prepare(std::string_view sql);
  std::int64_t lastInsertId() const;
  int changes() const;
  sqlite3* handle() { return db_; }

private:
  sqlite3* db_ = nullptr;
};

class Statement {
public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  /// Parameters are numbered from 1. Chainable.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bindBlob(int index, std::string_view bytes);
  Statement& bindNull(int index);

  /// True while a row is available.
  bool step();
  /// Steps to completion (statements without rows).
  void run();

  std::string text(int column) const;
  std::int64_t integer(int column) const;
  bool isNull(int column) const;

private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

/// BEGIN IMMEDIATE ... COMMIT, rolled back when not committed.
class Transaction {
public:
  explicit Transaction(Database& db);
  ~Transaction();
  void commit();

private:
  Database& db_;
  bool done_ = false;
};

}  // namespace kx::service::db
