/*
 * Reads and edits INI files while keeping the text that is not being changed, including comments,
 * spacing and line endings. IniDocument holds the file as a list of raw lines, each classified as
 * section, key or other, and edits splice those lines, so serializing an unedited document gives
 * back the parsed bytes. IniFile wraps one document with a mutex and a file stamp: lookups and
 * edits first reload the file if its stamp changed, and edits are made on a copy that replaces the
 * cached one only after it reached the disk. Writes go through a temporary file and a rename.
 */
#include "core/ini/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/codec/codec.h"

namespace kx::ini {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// Settings files are a few kilobytes; anything far larger is not one, and is never rewritten.
constexpr size_t kMaxIniBytes = 16u << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, so the input should be UTF-8, where no byte of a multi-byte
// character falls in that range.
std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// Reads errno, so it must be called before another system call can overwrite the value.
std::string errnoText(const char* what, const std::filesystem::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

// Widens to 64 bits before multiplying; 2 s and 5 ns become 2000000005.
std::int64_t mtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Has three outcomes: bytes set on success, missing set with no error text, or an error text. An
// empty file is a success with empty bytes.
struct ReadResult {
  bool missing = false;
  std::optional<std::string> bytes;
  struct stat st {};
  std::string error;
};

// Reads through one descriptor so that the stamp describes exactly the bytes read.
ReadResult readWithStat(const std::filesystem::path& path, size_t maxBytes) {
  ReadResult r;
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file check
  // below then rejects it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
    r.missing = errno == ENOENT || errno == ENOTDIR;
    if (!r.missing) r.error = errnoText("cannot open", path);
    return r;
  }
  if (::fstat(fd, &r.st) != 0) {
    r.error = errnoText("cannot stat", path);
  } else if (!S_ISREG(r.st.st_mode)) {
    r.error = "not a regular file: " + path.string();
  } else if (static_cast<unsigned long long>(r.st.st_size) > maxBytes) {
    r.error = "file too large: " + path.string();
  } else {
    std::string data;
    data.reserve(static_cast<size_t>(r.st.st_size));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.error = errnoText("cannot read", path);
        break;
      }
      if (n == 0) {
        // Set only at end of file, so a read that fails midway never hands out partial data.
        r.bytes = std::move(data);
        break;
      }
      data.append(buf, static_cast<size_t>(n));
      // Checked again while reading because the file may grow after fstat.
      if (data.size() > maxBytes) {
        r.error = "file too large: " + path.string();
        break;
      }
    }
  }
  ::close(fd);
  return r;
}

// write may accept only part of the data, so the loop drops what was taken and goes on with the
// rest.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Puts the complete content into a temporary file and renames it over the target, so readers see
// either the old file or the new one. When written is given, it receives the stat data of the new
// file.
bool writeAtomicImpl(const std::filesystem::path& path, std::string_view bytes, mode_t mode, std::string* error,
                     struct stat* written) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  // The temporary file must be in the target's own directory, since rename cannot cross file
  // systems. A bare file name has no parent, hence ".".
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  struct stat old {};
  // An existing file keeps its permission bits; the mode argument counts only for a new file.
  if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;

  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces the X characters in place, so from here on tmpl holds the real name used for
  // rename and unlink.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(errnoText("cannot create a temporary file in", dir));
  bool ok = writeAll(fd, bytes);
  std::string why = ok ? "" : errnoText("cannot write", tmpl);
  // mkostemp creates the file with owner-only access, so the wanted mode has to be set explicitly;
  // fchmod is not affected by the umask.
  if (ok && ::fchmod(fd, mode) != 0) ok = false, why = errnoText("cannot set the mode of", tmpl);
  // The data must be on disk before the rename, or a crash could leave the target name on
  // incomplete content.
  if (ok && ::fsync(fd) != 0) ok = false, why = errnoText("cannot flush", tmpl);
  // Taken after the last write so the size and modification time are final. The rename keeps the
  // inode, so the stamp also fits the target.
  if (ok && written && ::fstat(fd, written) != 0) ok = false, why = errnoText("cannot stat", tmpl);
  // Runs after an earlier failure too, so the descriptor is released, but then the first error is
  // kept.
  if (::close(fd) != 0 && ok) ok = false, why = errnoText("cannot close", tmpl);
  if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) ok = false, why = errnoText("cannot replace", path);
  if (!ok) {
    ::unlink(tmpl.c_str());
    return fail(why);
  }
  // Make the rename itself durable; failure here does not undo a successful replace.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

IniDocument IniDocument::parse(std::string_view bytes, Encoding encoding) {
  // Splits at LF and stores each terminator apart from its text. "a\r\nb" becomes "a" with CRLF
  // and "b" with an empty eol, which is how a last line without a newline survives serialize.
  IniDocument doc(encoding);
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t nl = bytes.find('\n', pos);
    Line line;
    if (nl == std::string_view::npos) {
      line.raw.assign(bytes.substr(pos));
      pos = bytes.size();
    } else {
      line.raw.assign(bytes.substr(pos, nl - pos));
      line.eol = "\n";
      pos = nl + 1;
      // A CR is part of the terminator only directly before LF; elsewhere it stays in the line.
      if (!line.raw.empty() && line.raw.back() == '\r') {
        line.raw.pop_back();
        line.eol = "\r\n";
      }
    }
    // Must run before push_back, because an empty list is what marks the first line.
    doc.classify(line, doc.lines_.empty());
    doc.lines_.push_back(std::move(line));
  }
  return doc;
}

std::string IniDocument::serialize() const {
  std::string out;
  size_t total = 0;
  for (const Line& l : lines_) total += l.raw.size() + l.eol.size();
  out.reserve(total);
  for (const Line& l : lines_) out.append(l.raw).append(l.eol);
  return out;
}

// Sets the kind, names and value range from raw, so it must run again whenever raw changes. In "
// port = 80 " the '=' is at index 7 and the value range becomes [9, 11). Lines that fit no form
// stay Other and are still written back.
void IniDocument::classify(Line& line, bool first) const {
  line.kind = Kind::Other;
  line.name.clear();
  line.folded.clear();
  line.valueBegin = line.valueEnd = 0;
  std::string_view text = line.raw;
  size_t offset = 0;
  // Without skipping the byte order mark, a section header on the first line would not start with
  // '[' and would be missed.
  if (first && encoding_ == Encoding::Utf8 && text.starts_with(kUtf8Bom)) offset = kUtf8Bom.size();
  while (offset < text.size() && isBlank(text[offset])) ++offset;
  text.remove_prefix(offset);
  // Only ';' starts a comment, so "#a=1" is a key named "#a".
  if (text.empty() || text.front() == ';') return;
  if (text.front() == '[') {
    // The last ']' closes the name: a GBK trail byte may itself be 0x5D.
    const size_t close = text.rfind(']');
    // An unclosed header stays Other and does not end the section above it.
    if (close == std::string_view::npos || close == 0) return;
    const std::string_view name = trimBlanks(text.substr(1, close - 1));
    if (name.empty()) return;
    line.kind = Kind::Section;
    line.name.assign(name);
    line.folded = fold(name);
    return;
  }
  // '=' (0x3D) never occurs inside a GBK or UTF-8 multi-byte character.
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view name = trimBlanks(text.substr(0, eq));
  if (name.empty()) return;
  line.kind = Kind::Key;
  line.name.assign(name);
  line.folded = fold(name);
  size_t vb = offset + eq + 1;
  size_t ve = line.raw.size();
  while (vb < ve && isBlank(line.raw[vb])) ++vb;
  while (ve > vb && isBlank(line.raw[ve - 1])) --ve;
  line.valueBegin = vb;
  line.valueEnd = ve;
}

std::string IniDocument::toFile(std::string_view utf8) const {
  return encoding_ == Encoding::Gbk ? codec::utf8ToGbk(utf8) : std::string(utf8);
}

std::string IniDocument::toUtf8(std::string_view fileBytes) const {
  return encoding_ == Encoding::Gbk ? codec::gbkToUtf8(fileBytes) : std::string(fileBytes);
}

// Folding after decoding: UTF-8 multi-byte sequences contain no ASCII bytes, GBK trail bytes do.
std::string IniDocument::fold(std::string_view fileName) const { return lowerAscii(toUtf8(fileName)); }

// The first terminated line decides the ending for added lines; a document without one gets CRLF.
std::string IniDocument::newline() const {
  for (const Line& l : lines_) {
    if (!l.eol.empty()) return l.eol;
  }
  return "\r\n";
}

// Section and key match without regard to ASCII case. Sections repeated under one name are
// searched as one and the first match wins; keys above the first header are never found.
std::optional<std::string> IniDocument::find(std::string_view section, std::string_view key) const {
  const std::string s = lowerAscii(std::string(trimBlanks(section)));
  const std::string k = lowerAscii(std::string(trimBlanks(key)));
  if (s.empty() || k.empty()) return std::nullopt;
  bool inSection = false;
  for (const Line& l : lines_) {
    if (l.kind == Kind::Section) {
      inSection = l.folded == s;
    } else if (inSection && l.kind == Kind::Key && l.folded == k) {
      return toUtf8(std::string_view(l.raw).substr(l.valueBegin, l.valueEnd - l.valueBegin));
    }
  }
  return std::nullopt;
}

std::string IniDocument::get(std::string_view section, std::string_view key, std::string_view fallback) const {
  // A key that is present with an empty value returns the empty string, not the fallback.
  auto v = find(section, key);
  return v ? std::move(*v) : std::string(fallback);
}

// Replaces the first matching key, or adds one to the first section of that name, or appends a new
// section. Returns false without a change if the names or value could not be read back as given,
// for example with a line break. Blanks around the value are written but trimmed on reading.
bool IniDocument::set(std::string_view section, std::string_view key, std::string_view value) {
  section = trimBlanks(section);
  key = trimBlanks(key);
  using namespace std::string_view_literals;
  // The sv literal keeps the NUL in the set; converting a plain string literal would stop before
  // it.
  const auto breaks = "\r\n\0"sv;
  if (section.empty() || key.empty()) return false;
  if (hasAny(section, breaks) || section.find(']') != std::string_view::npos) return false;
  // classify would cut the name at the first '=' or take the line for a header or a comment.
  if (hasAny(key, breaks) || key.find('=') != std::string_view::npos || key.front() == '[' || key.front() == ';')
    return false;
  if (hasAny(value, breaks)) return false;

  const std::string s = lowerAscii(std::string(section));
  const std::string k = lowerAscii(std::string(key));
  const std::string fileValue = toFile(value);

  // An existing key keeps its spelling and spacing; only the value changes.
  bool inSection = false;
  std::optional<size_t> sectionLast;  // last non-blank line of the first matching section
  bool inFirstSection = false;
  bool seenSection = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    Line& l = lines_[i];
    if (l.kind == Kind::Section) {
      inSection = l.folded == s;
      inFirstSection = inSection && !seenSection;
      if (inSection && !seenSection) sectionLast = i;
      if (inSection) seenSection = true;
      continue;
    }
    if (inSection && l.kind == Kind::Key && l.folded == k) {
      // Replaces just the value range, so "port = 80" becomes "port = 8080" with its spacing kept.
      l.raw = l.raw.substr(0, l.valueBegin) + fileValue + l.raw.substr(l.valueEnd);
      // The new value may differ in length, which makes the old range stale: in that example
      // valueEnd moves from 9 to 11.
      classify(l, i == 0);
      return true;
    }
    // Blank lines are passed over so that a new key lands right after the section's content,
    // before the gap that separates it from the next header.
    if (inFirstSection && !trimBlanks(l.raw).empty()) sectionLast = i;
  }

  const std::string eol = newline();
  Line added;
  added.raw = toFile(key) + "=" + fileValue;
  added.eol = eol;
  if (sectionLast) {
    Line& before = lines_[*sectionLast];
    // If the section ends at an unterminated last line, the new key would otherwise be joined to
    // it. This has to precede the insert, which can invalidate the reference.
    if (before.eol.empty()) before.eol = eol;
    classify(added, false);
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*sectionLast) + 1, std::move(added));
    return true;
  }
  if (!lines_.empty() && lines_.back().eol.empty()) lines_.back().eol = eol;
  Line header;
  header.raw = "[" + toFile(section) + "]";
  header.eol = eol;
  classify(header, lines_.empty());
  lines_.push_back(std::move(header));
  classify(added, false);
  lines_.push_back(std::move(added));
  return true;
}

// Drops every match, repeated sections included, because a remaining duplicate would become
// visible to find. Returns whether a line was removed.
bool IniDocument::remove(std::string_view section, std::string_view key) {
  const std::string s = lowerAscii(std::string(trimBlanks(section)));
  const std::string k = lowerAscii(std::string(trimBlanks(key)));
  if (s.empty() || k.empty()) return false;
  bool inSection = false;
  bool removed = false;
  std::vector<Line> kept;
  kept.reserve(lines_.size());
  for (Line& l : lines_) {
    if (l.kind == Kind::Section) inSection = l.folded == s;
    if (inSection && l.kind == Kind::Key && l.folded == k) {
      removed = true;
      continue;
    }
    kept.push_back(std::move(l));
  }
  // The lines were moved out one by one, so the list must be replaced even when nothing was
  // removed.
  lines_ = std::move(kept);
  return removed;
}

// Lists each section once in file order, in its first spelling: [Net] followed by [net] gives
// "Net".
std::vector<std::string> IniDocument::sections() const {
  std::vector<std::string> out, seen;
  for (const Line& l : lines_) {
    if (l.kind != Kind::Section || std::find(seen.begin(), seen.end(), l.folded) != seen.end()) continue;
    seen.push_back(l.folded);
    out.push_back(toUtf8(l.name));
  }
  return out;
}

// Merges the keys of all sections with this name and lists a repeated key once.
std::vector<std::string> IniDocument::keys(std::string_view section) const {
  const std::string s = lowerAscii(std::string(trimBlanks(section)));
  std::vector<std::string> out, seen;
  bool inSection = false;
  for (const Line& l : lines_) {
    if (l.kind == Kind::Section) inSection = l.folded == s;
    if (!inSection || l.kind != Kind::Key || std::find(seen.begin(), seen.end(), l.folded) != seen.end()) continue;
    seen.push_back(l.folded);
    out.push_back(toUtf8(l.name));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

IniFile::IniFile(std::filesystem::path path, Encoding encoding)
    : path_(std::move(path)), encoding_(encoding), doc_(encoding) {}

// Brings the cached document up to date; the caller must hold mutex_. An absent file counts as an
// empty document without an error, while a failed stat or read gives an empty document with error_
// set.
void IniFile::refreshLocked() const {
  struct stat st {};
  Stamp now;
  if (::stat(path_.c_str(), &st) == 0) {
    // Device and inode reveal a file swapped in by rename even if its size and time are the same.
    now = {true, st.st_dev, st.st_ino, st.st_size, mtimeNs(st)};
  } else if (errno != ENOENT && errno != ENOTDIR) {
    error_ = errnoText("cannot stat", path_);
    doc_ = IniDocument(encoding_);
    // With no stamp the next call cannot take the shortcut below and tries again.
    stamp_.reset();
    return;
  }
  if (stamp_ && *stamp_ == now) return;
  if (!now.exists) {
    doc_ = IniDocument(encoding_);
    stamp_ = now;
    error_.clear();
    return;
  }
  ReadResult r = readWithStat(path_, kMaxIniBytes);
  // The file can vanish between the stat above and the open.
  if (r.missing) {
    doc_ = IniDocument(encoding_);
    stamp_ = Stamp{};
    error_.clear();
  } else if (!r.bytes) {
    doc_ = IniDocument(encoding_);
    stamp_.reset();  // try again next time
    error_ = r.error;
  } else {
    doc_ = IniDocument::parse(*r.bytes, encoding_);
    // Uses the stat of the opened file, not the earlier one, in case the file was replaced in
    // between.
    stamp_ = Stamp{true, r.st.st_dev, r.st.st_ino, r.st.st_size, mtimeNs(r.st)};
    error_.clear();
  }
}

// Writes first and updates the cache afterwards, so a failed write leaves doc_ as it was. The
// caller must hold mutex_.
bool IniFile::commitLocked(const IniDocument& next) {
  struct stat st {};
  std::string why;
  if (!writeAtomicImpl(path_, next.serialize(), 0644, &why, &st)) {
    error_ = why;
    return false;
  }
  doc_ = next;
  // Recording the stamp of the file just written spares the next access from reading it back.
  stamp_ = Stamp{true, st.st_dev, st.st_ino, st.st_size, mtimeNs(st)};
  error_.clear();
  return true;
}

std::string IniFile::get(std::string_view section, std::string_view key, std::string_view fallback) const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return doc_.get(section, key, fallback);
}

std::optional<std::string> IniFile::find(std::string_view section, std::string_view key) const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return doc_.find(section, key);
}

bool IniFile::set(std::string_view section, std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  refreshLocked();
  // After a failed read the document is empty, and saving it would replace the whole file with
  // this one key.
  if (!error_.empty()) return false;
  IniDocument next = doc_;
  if (!next.set(section, key, value)) return false;
  // Setting a key to the value it already has succeeds without touching the file.
  if (next.serialize() == doc_.serialize() && stamp_ && stamp_->exists) return true;
  return commitLocked(next);
}

bool IniFile::remove(std::string_view section, std::string_view key) {
  std::lock_guard lock(mutex_);
  refreshLocked();
  if (!error_.empty()) return false;
  IniDocument next = doc_;
  // A key that is not there counts as removed, so this succeeds without a write.
  if (!next.remove(section, key)) return true;
  return commitLocked(next);
}

std::vector<std::string> IniFile::sections() const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return doc_.sections();
}

std::vector<std::string> IniFile::keys(std::string_view section) const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return doc_.keys(section);
}

// Does not refresh, so it reports the state left by earlier calls. A set refused for an invalid
// name or value records no text here.
std::string IniFile::lastError() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, std::string* error) {
  return writeAtomicImpl(path, bytes, mode, error, nullptr);
}

// Drops the error text; a caller can only tell an absent file from other failures, through
// missing, which may be null.
std::optional<std::string> readFileLimited(const std::filesystem::path& path, size_t maxBytes, bool* missing) {
  ReadResult r = readWithStat(path, maxBytes);
  if (missing) *missing = r.missing;
  return std::move(r.bytes);
}

}  // namespace kx::ini
