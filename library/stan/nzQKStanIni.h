// A small INI file reader and writer. Sections, keys and values are kept as
// text and in their order; comments and blank lines stay where they were.
// Section and key names compare without regard to case (ASCII).
//
// Writing is safe: a key or value holding a line break or NUL, a value
// ending in a blank or tab (it would not read back), a key holding
// "=" or starting with "[", ";" or "#", and a section name holding "]" or a
// line break are refused (they would forge other entries of the file). The
// file is replaced atomically (temporary file + rename); a file marked
// private is created readable and writable by its owner only (mode 0600).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qk {

class TQKIniFile {
 public:
  TQKIniFile() = default;
  // Reads the file when it exists; a missing file gives an empty INI.
  explicit TQKIniFile(std::string fileName);

  const std::string& FileName() const noexcept { return fileName_; }
  bool Existed() const noexcept { return existed_; }

  void LoadFromText(std::string_view text);
  std::string ToText() const;

  std::vector<std::string> ReadSections() const;
  bool SectionExists(std::string_view section) const;
  // The key=value entries of a section, in file order (values as written,
  // without the line break; keys trimmed).
  std::vector<std::pair<std::string, std::string>> ReadSection(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue = {}) const;

  // Adds the section at the end when missing; replaces the value of the first
  // entry of the key or appends the entry. Raises EQKError for unsafe text.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void AddSection(std::string_view section);
  void DeleteKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view section);

  // Writes the file. With `ownerOnly` the file is created (or narrowed to)
  // mode 0600; otherwise an existing file keeps its mode and a new one gets
  // 0644. Raises EQKError when writing fails.
  void UpdateFile(bool ownerOnly = false) const;

  static bool SafeKey(std::string_view key) noexcept;
  static bool SafeValue(std::string_view value) noexcept;
  static bool SafeSection(std::string_view section) noexcept;

 private:
  struct Line {
    std::string key;    // empty for comments and blank lines
    std::string value;  // the raw text for comments and blank lines
  };
  struct Section {
    std::string name;
    std::vector<Line> lines;
  };
  Section* FindSection(std::string_view name);
  const Section* FindSection(std::string_view name) const;
  // The first line of `key` in any section named `section`.
  const Line* FindLine(std::string_view section, std::string_view key) const;

  std::string fileName_;
  bool existed_ = false;
  std::vector<Line> head_;  // lines before the first section
  std::vector<Section> sections_;
};

}  // namespace qk
