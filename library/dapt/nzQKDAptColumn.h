// Column mappings of a table adapter: which result column (by position or
// name) feeds which storage column, and under which name generated
// statements write it. Names compare without regard to case.
//
// Used by one thread at a time (with its adapter).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dapt/nzQKDAptIntf.h"

namespace qk {

class TQKDAptColumnMappings;

class TQKDAptColumnMapping {
 public:
  // Result column name; a non-empty value sets SourceColumnID to -1.
  const std::string& SourceColumnName() const noexcept { return sourceName_; }
  void SetSourceColumnName(std::string_view v);
  // Result column position; 0 or more clears SourceColumnName.
  int32_t SourceColumnID() const noexcept { return sourceID_; }
  void SetSourceColumnID(int32_t v);
  // Storage column name; empty reads SourceColumnName.
  std::string DatSColumnName() const { return datSName_.empty() ? sourceName_ : datSName_; }
  void SetDatSColumnName(std::string_view v) { datSName_ = v; }
  // Column name in generated statements; empty reads SourceColumnName.
  std::string UpdateColumnName() const { return updateName_.empty() ? sourceName_ : updateName_; }
  void SetUpdateColumnName(std::string_view v) { updateName_ = v; }
  // "NAME -> DATS", "[3] -> DATS", "NAME", or "TQKDAptColumnMapping".
  std::string DisplayName() const;

  // True when the mapping names this column under the match kind.
  bool Matches(TQKDAptMatchKind kind, int32_t id, std::string_view name, const TQKDatSColumn* column) const;

 private:
  std::string sourceName_;
  int32_t sourceID_ = -1;
  std::string datSName_;
  std::string updateName_;
};

// The ordered collection; owns its items.
class TQKDAptColumnMappings {
 public:
  int32_t Count() const noexcept { return int32_t(items_.size()); }
  TQKDAptColumnMapping& Items(int32_t i) { return *items_.at(size_t(i)); }
  const TQKDAptColumnMapping& Items(int32_t i) const { return *items_.at(size_t(i)); }
  TQKDAptColumnMapping& Add();
  // Convenience: source name, storage name, update name.
  TQKDAptColumnMapping& Add(std::string_view source, std::string_view datS = {}, std::string_view update = {});
  void Delete(int32_t i);
  void Clear() noexcept { items_.clear(); }
  // The first mapping matching the column (nullptr none).
  const TQKDAptColumnMapping* Lookup(TQKDAptMatchKind kind, int32_t id, std::string_view name,
                                     const TQKDatSColumn* column) const;

 private:
  std::vector<std::unique_ptr<TQKDAptColumnMapping>> items_;
};

}  // namespace qk
