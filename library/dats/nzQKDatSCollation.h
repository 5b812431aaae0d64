// Storage interface, part: collation of wide strings.
// Included only through dats/nzQKDatSManager.h, which gives the parts in
// their order (each builds on the ones before it).
#pragma once

#ifndef QK_DATS_INTERFACE
#error "include dats/nzQKDatSManager.h"
#endif

namespace qk {

// ---------------------------------------------------------------------------
// Collation of wide strings
// ---------------------------------------------------------------------------
// Locale-aware comparison with the table's locale id: the platform default
// ids (0, 1024 user default, 2048 system default) mean the process's
// collation locale (its LC_COLLATE, or the name set below); other ids are
// Windows-style locale ids. "C" and "POSIX" locales (and C.UTF-8) order by
// code point. This is the storage's wide compare unless another one is
// installed with QKDatSSetWideCompare.
int QKDatSCollationCompare(const char16_t* a, size_t la, const char16_t* b, size_t lb, bool noCase,
                           uint32_t locale) noexcept;
// The locale name the default ids mean; empty: the process's LC_COLLATE.
void QKDatSSetDefaultCollationLocale(std::string_view name);
// The collation locale an id resolves to ("" for code point order).
std::string QKDatSCollationLocaleName(uint32_t locale);
// True when locale-aware collation is built in (else code point order).
bool QKDatSCollationAvailable() noexcept;
// Forgets resolved locales (call after changing the process locale).
void QKDatSResetCollation() noexcept;

}  // namespace qk
