// Helpers shared by the storage sources (not part of the public interface).
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "dats/nzQKDatSManager.h"

namespace qk {

std::string DatSUpper(std::string_view s);
bool DatSSameText(std::string_view a, std::string_view b) noexcept;

// States whose version lookup and write rules follow PrevState.
inline bool DatSIsTransient(TQKDatSRowState s) noexcept {
  return s == rsInitializing || s == rsCalculating || s == rsChecking || s == rsForceWrite;
}
inline bool DatSIsImporting(TQKDatSRowState s) noexcept {
  return s == rsImportingCurent || s == rsImportingOriginal || s == rsImportingProposed;
}

// Out-of-line BLOB slot: pointer then 32-bit length.
inline constexpr uint16_t kDatSBlobSlot = 12;

template <typename T>
inline T DatSLoad(const uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
inline void DatSStore(uint8_t* p, T v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

// The empty, non-NULL BLOB value points here.
extern const char16_t kDatSEmpty[2];

}  // namespace qk
