// Column mappings of a table adapter.
#include "dapt/nzQKDAptColumn.h"

#include "stan/nzQKStanUtil.h"

namespace qk {

// The name and the position are mutually exclusive: a non-empty name resets the position to -1,
// while an empty name keeps it.
void TQKDAptColumnMapping::SetSourceColumnName(std::string_view v) {
  sourceName_ = v;
  if (!sourceName_.empty()) sourceID_ = -1;
}

// A position of 0 or more clears the name. A negative one keeps the name.
void TQKDAptColumnMapping::SetSourceColumnID(int32_t v) {
  sourceID_ = v;
  if (v >= 0) sourceName_.clear();
}

// Shows the name, or else the position in brackets, with " -> " and the explicitly set storage
// name appended. For example, position 3 with storage name KEY gives "[3] -> KEY".
std::string TQKDAptColumnMapping::DisplayName() const {
  std::string s;
  if (!sourceName_.empty()) s = sourceName_;
  else if (sourceID_ >= 0) s = "[" + std::to_string(sourceID_) + "]";
  // With neither a name nor a position, the storage name is ignored and the class name is shown.
  if (s.empty()) return "TQKDAptColumnMapping";
  if (!datSName_.empty()) s += " -> " + datSName_;
  return s;
}

bool TQKDAptColumnMapping::Matches(TQKDAptMatchKind kind, int32_t id, std::string_view name,
                                   const TQKDatSColumn* column) const {
  switch (kind) {
    case TQKDAptMatchKind::mkAny: return true;
    case TQKDAptMatchKind::mkSourceID: return sourceID_ >= 0 && sourceID_ == id;
    case TQKDAptMatchKind::mkSourceName: return !sourceName_.empty() && QKSameTextNoCase(sourceName_, name);
    // Compares with the effective storage name, which falls back to the source name.
    case TQKDAptMatchKind::mkDatSName: {
      std::string d = DatSColumnName();
      return !d.empty() && QKSameTextNoCase(d, name);
    }
    case TQKDAptMatchKind::mkDatSObject: {
      if (!column) return false;
      std::string d = DatSColumnName();
      // Matches a storage column when any one of position, source name or storage name agrees.
      return (sourceID_ >= 0 && sourceID_ == column->SourceID()) ||
             (!sourceName_.empty() && QKSameTextNoCase(sourceName_, column->SourceName())) ||
             (!d.empty() && QKSameTextNoCase(d, column->Name()));
    }
  }
  return false;
}

TQKDAptColumnMapping& TQKDAptColumnMappings::Add() {
  items_.push_back(std::make_unique<TQKDAptColumnMapping>());
  return *items_.back();
}

TQKDAptColumnMapping& TQKDAptColumnMappings::Add(std::string_view source, std::string_view datS,
                                                std::string_view update) {
  TQKDAptColumnMapping& m = Add();
  m.SetSourceColumnName(source);
  m.SetDatSColumnName(datS);
  m.SetUpdateColumnName(update);
  return m;
}

void TQKDAptColumnMappings::Delete(int32_t i) {
  // An out-of-range index is ignored.
  if (i < 0 || i >= Count()) return;
  items_.erase(items_.begin() + i);
}

const TQKDAptColumnMapping* TQKDAptColumnMappings::Lookup(TQKDAptMatchKind kind, int32_t id,
                                                         std::string_view name,
                                                         const TQKDatSColumn* column) const {
  // Returns the first match in collection order, so earlier mappings shadow later ones that would
  // also match.
  for (const auto& m : items_)
    if (m->Matches(kind, id, name, column)) return m.get();
  return nullptr;
}

}  // namespace qk
