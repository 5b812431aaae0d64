#include "stan/nzQKStanIni.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "stan/nzQKStanError.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {
std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}
bool HasLineBreakOrNul(std::string_view s) noexcept {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}
}  // namespace

TQKIniFile::TQKIniFile(std::string fileName) : fileName_(std::move(fileName)) {
  std::ifstream in(fileName_, std::ios::binary);
  if (!in) return;
  existed_ = true;
  std::ostringstream ss;
  ss << in.rdbuf();
  LoadFromText(ss.str());
}

void TQKIniFile::LoadFromText(std::string_view text) {
  head_.clear();
  sections_.clear();
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // BOM
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    // Every trailing CR goes: a line never ends in one, so what is written
    // reads back the same.
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    pos = end + 1;
    if (end == text.size() && raw.empty()) break;
    std::string_view t = Trim(raw);
    auto& target = sections_.empty() ? head_ : sections_.back().lines;
    if (!t.empty() && t.front() == '[') {
      size_t close = t.find(']');
      std::string_view name = close == std::string_view::npos ? t.substr(1) : t.substr(1, close - 1);
      sections_.push_back(Section{std::string(Trim(name)), {}});
      continue;
    }
    size_t eq = t.find('=');
    if (t.empty() || t.front() == ';' || t.front() == '#' || eq == std::string_view::npos || eq == 0) {
      target.push_back(Line{std::string(), std::string(raw)});
      continue;
    }
    std::string_view key = Trim(t.substr(0, eq));
    std::string_view value = raw.substr(raw.find('=') + 1);
    // Keep the value as written apart from the line's own trailing blanks
    // and stray carriage returns (no value ends in one: writing refuses it).
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    target.push_back(Line{std::string(key), std::string(value)});
  }
}

std::string TQKIniFile::ToText() const {
  std::string out;
  auto put = [&out](const std::vector<Line>& lines) {
    for (const Line& l : lines) {
      if (l.key.empty()) {
        out += l.value;
      } else {
        out += l.key;
        out += '=';
        out += l.value;
      }
      out += '\n';
    }
  };
  put(head_);
  for (const Section& s : sections_) {
    out += '[';
    out += s.name;
    out += "]\n";
    put(s.lines);
  }
  // Text that begins like a byte-order mark would lose it on reading (the
  // reader drops one): write one in front so the text reads back whole.
  if (out.compare(0, 3, "\xEF\xBB\xBF") == 0) out.insert(0, "\xEF\xBB\xBF");
  return out;
}

TQKIniFile::Section* TQKIniFile::FindSection(std::string_view name) {
  for (Section& s : sections_)
    if (QKSameTextNoCase(s.name, name)) return &s;
  return nullptr;
}
const TQKIniFile::Section* TQKIniFile::FindSection(std::string_view name) const {
  for (const Section& s : sections_)
    if (QKSameTextNoCase(s.name, name)) return &s;
  return nullptr;
}

std::vector<std::string> TQKIniFile::ReadSections() const {
  std::vector<std::string> r;
  for (const Section& s : sections_) {
    bool dup = false;
    for (const auto& n : r) dup = dup || QKSameTextNoCase(n, s.name);
    if (!dup) r.push_back(s.name);
  }
  return r;
}

bool TQKIniFile::SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }

std::vector<std::pair<std::string, std::string>> TQKIniFile::ReadSection(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> r;
  for (const Section& s : sections_) {
    if (!QKSameTextNoCase(s.name, section)) continue;
    for (const Line& l : s.lines)
      if (!l.key.empty()) r.emplace_back(l.key, l.value);
  }
  return r;
}

const TQKIniFile::Line* TQKIniFile::FindLine(std::string_view section, std::string_view key) const {
  // Sections of one name read as one (ReadSection merges them too); the
  // first line of the key wins.
  for (const Section& s : sections_) {
    if (!QKSameTextNoCase(s.name, section)) continue;
    for (const Line& l : s.lines)
      if (!l.key.empty() && QKSameTextNoCase(l.key, key)) return &l;
  }
  return nullptr;
}

bool TQKIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return FindLine(section, key) != nullptr;
}

std::string TQKIniFile::ReadString(std::string_view section, std::string_view key,
                                   std::string_view defaultValue) const {
  if (const Line* l = FindLine(section, key)) return l->value;
  return std::string(defaultValue);
}

bool TQKIniFile::SafeKey(std::string_view key) noexcept {
  std::string_view t = Trim(key);
  return !t.empty() && t.size() == key.size() && !HasLineBreakOrNul(key) &&
         key.find('=') == std::string_view::npos && key.front() != '[' && key.front() != ';' &&
         key.front() != '#';
}
bool TQKIniFile::SafeValue(std::string_view value) noexcept {
  // A trailing blank or tab would be lost on reading (the line's own
  // trailing blanks are not part of the value).
  return !HasLineBreakOrNul(value) &&
         (value.empty() || (value.back() != ' ' && value.back() != '\t'));
}
bool TQKIniFile::SafeSection(std::string_view section) noexcept {
  std::string_view t = Trim(section);
  return !t.empty() && t.size() == section.size() && !HasLineBreakOrNul(section) &&
         section.find(']') == std::string_view::npos;
}

void TQKIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  if (!SafeSection(section)) throw EQKError("Invalid INI section name [" + std::string(section) + "]");
  if (!SafeKey(key)) throw EQKError("Invalid INI key name [" + std::string(key) + "]");
  // The value itself is not put into the message: it may be a secret.
  if (!SafeValue(value))
    throw EQKError("Value of INI key [" + std::string(key) + "] contains a line break or ends in a blank");
  // The line that reads would find is the one that changes.
  if (const Line* found = FindLine(section, key)) {
    const_cast<Line*>(found)->value = std::string(value);
    return;
  }
  Section* s = FindSection(section);
  if (!s) {
    sections_.push_back(Section{std::string(section), {}});
    s = &sections_.back();
  }
  // Append after the last entry, before trailing blank lines.
  size_t at = s->lines.size();
  while (at > 0 && s->lines[at - 1].key.empty() && Trim(s->lines[at - 1].value).empty()) --at;
  s->lines.insert(s->lines.begin() + ptrdiff_t(at), Line{std::string(key), std::string(value)});
}

void TQKIniFile::AddSection(std::string_view section) {
  if (!SafeSection(section)) throw EQKError("Invalid INI section name [" + std::string(section) + "]");
  if (!FindSection(section)) sections_.push_back(Section{std::string(section), {}});
}

void TQKIniFile::DeleteKey(std::string_view section, std::string_view key) {
  // From every section of the name, so that no older line shows through.
  for (Section& s : sections_)
    if (QKSameTextNoCase(s.name, section))
      std::erase_if(s.lines, [&](const Line& l) { return !l.key.empty() && QKSameTextNoCase(l.key, key); });
}

void TQKIniFile::EraseSection(std::string_view section) {
  std::erase_if(sections_, [&](const Section& s) { return QKSameTextNoCase(s.name, section); });
}

void TQKIniFile::UpdateFile(bool ownerOnly) const {
  if (fileName_.empty()) throw EQKError("INI file has no name");
  std::string text = ToText();
  // An existing file keeps its mode (narrowed to the owner when private); a
  // new one gets 0644, or 0600 when private.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(fileName_.c_str(), &st) == 0) mode = st.st_mode & 0777;
  if (ownerOnly) mode = (mode & 0600) | 0600;
  std::string tmp = fileName_ + ".tmpXXXXXX";
  int fd = ::mkstemp(tmp.data());  // created 0600: never readable by others meanwhile
  if (fd < 0) throw EQKError("Cannot write file [" + fileName_ + "]: " + QKSystemErrorText(errno));
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false; else done += size_t(n);
  }
  int err = ok ? 0 : errno;
  if (ok && ::fchmod(fd, mode) != 0) { ok = false; err = errno; }
  if (ok && ::fsync(fd) != 0) { ok = false; err = errno; }
  if (::close(fd) != 0 && ok) { ok = false; err = errno; }
  if (ok && ::rename(tmp.c_str(), fileName_.c_str()) != 0) { ok = false; err = errno; }
  if (!ok) {
    ::unlink(tmp.c_str());
    throw EQKError("Cannot write file [" + fileName_ + "]: " + QKSystemErrorText(err));
  }
}

}  // namespace qk
