#pragma once
// Windows profile-style INI files ("[section]", "key=value", ';' comments), read and written the
// way GetPrivateProfileString / WritePrivateProfileString do, but replacing the file atomically
// because another process (the tunnel program) reads it at the same time.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::ini {

/// How the file's bytes are encoded. config.ini is GBK (code page 936); deploy.ini is UTF-8.
enum class Encoding { Gbk, Utf8 };

/// The parsed lines of one INI text, editable without disturbing the lines it does not touch.
/// Pure in-memory: no file access. Names and values in and out are UTF-8.
class IniDocument {
 public:
  IniDocument() = default;
  explicit IniDocument(Encoding encoding) : encoding_(encoding) {}

  /// Accepts any bytes: '\n' or "\r\n" line ends, a missing last line end, binary junk.
  static IniDocument parse(std::string_view bytes, Encoding encoding);
  /// The file bytes: untouched lines exactly as they were read.
  std::string serialize() const;

  /// Section and key match without regard to ASCII case; the first matching key wins.
  /// The value is returned as written, without surrounding blanks.
  std::optional<std::string> find(std::string_view section, std::string_view key) const;
  std::string get(std::string_view section, std::string_view key, std::string_view fallback = {}) const;

  /// Replaces the value of an existing key in place, or adds the key at the end of its section
  /// (or a new section at the end). False, with nothing changed, for names or values that would
  /// alter the file's structure: empty names, line breaks or NUL anywhere, '=' in a key, ']' in
  /// a section, a key starting with '[' or ';'.
  bool set(std::string_view section, std::string_view key, std::string_view value);
  /// Removes every occurrence of the key in the matching sections; true when one was removed.
  bool remove(std::string_view section, std::string_view key);

  /// Section names in file order (first spelling of each), and the keys of one section.
  std::vector<std::string> sections() const;
  std::vector<std::string> keys(std::string_view section) const;

  Encoding encoding() const { return encoding_; }

 private:
  enum class Kind : std::uint8_t { Other, Section, Key };
  struct Line {
    std::string raw;  ///< bytes without the line end
    std::string eol;  ///< "\r\n", "\n" or "" (last line without one)
    Kind kind = Kind::Other;
    std::string name;    ///< section or key name as written (file encoding), blanks trimmed
    std::string folded;  ///< UTF-8 name with ASCII letters lower-cased, for matching
    size_t valueBegin = 0, valueEnd = 0;  ///< the trimmed value inside raw (keys only)
  };

  void classify(Line& line, bool first) const;
  std::string fold(std::string_view fileName) const;  // file-encoded name -> match key
  std::string toFile(std::string_view utf8) const;
  std::string toUtf8(std::string_view fileBytes) const;
  std::string newline() const;

  Encoding encoding_ = Encoding::Gbk;
  std::vector<Line> lines_;
};

/// One INI file on disk. Thread-safe: one object may be shared by several threads. Every call
/// first re-reads the file when its identity, size or modification time changed, so edits by
/// another process are seen. A missing file reads as empty; writes create it.
class IniFile {
 public:
  explicit IniFile(std::filesystem::path path, Encoding encoding = Encoding::Gbk);

  std::string get(std::string_view section, std::string_view key, std::string_view fallback = {}) const;
  std::optional<std::string> find(std::string_view section, std::string_view key) const;
  /// Writes the file back (temporary file in the same folder, fsync, rename). False when the
  /// name or value is refused (see IniDocument::set), the file could not be read (it is never
  /// overwritten then: that would lose its contents) or the write failed.
  bool set(std::string_view section, std::string_view key, std::string_view value);
  /// True when the key is gone afterwards (also when it was never there).
  bool remove(std::string_view section, std::string_view key);

  std::vector<std::string> sections() const;
  std::vector<std::string> keys(std::string_view section) const;

  const std::filesystem::path& path() const { return path_; }
  /// Empty when the last read succeeded (a missing file counts as success).
  std::string lastError() const;

 private:
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  void refreshLocked() const;
  bool commitLocked(const IniDocument& next);

  std::filesystem::path path_;
  Encoding encoding_;
  mutable std::mutex mutex_;
  mutable IniDocument doc_;
  mutable std::optional<Stamp> stamp_;  // nullopt: never read
  mutable std::string error_;
};

/// Replaces path with bytes atomically: a temporary file in the same folder, fsync, rename,
/// fsync of the folder. mode applies to a new file; an existing file keeps its mode.
/// False (and the old file untouched) on any failure; error gets the reason when given.
bool writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                     std::string* error = nullptr);

/// Reads a whole regular file of at most maxBytes; nullopt when missing, unreadable or larger.
/// missing (when given) tells a file that does not exist from one that cannot be read.
std::optional<std::string> readFileLimited(const std::filesystem::path& path, size_t maxBytes,
                                           bool* missing = nullptr);

}  // namespace kx::ini
