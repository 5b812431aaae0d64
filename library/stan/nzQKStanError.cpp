/*
 * Turns numeric error codes into finished messages and delivers them as exceptions.
 * QKCatalogPattern looks up a code in the code-sorted catalogue table, and QKFormat fills that
 * pattern with typed arguments. QKBuildErrorMessage then adds the component prefix and the code.
 * QKRaiseError wraps the message in an EQKException and hands it to QKRaiseThrough, which lets the
 * initiator's error handler see it before throwing whatever is left. QKCaptureException and
 * QKExceptionDisplayText turn any caught exception into a library error or a "<class>: <message>"
 * line.
 */
#include "stan/nzQKStanError.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <typeinfo>

namespace qk {

namespace {
struct CatalogEntry {
  int code;
  const char* pattern;
};
// The message catalogue, sorted by code (generated from the one list).
constexpr CatalogEntry kCatalog[] = {
#define QK_ERROR_ENTRY(code, name, text) {code, text},
    QK_ERROR_LIST(QK_ERROR_ENTRY)
#undef QK_ERROR_ENTRY
};
// Codes must rise strictly, checked at compile time, so the binary search in QKCatalogPattern is
// valid and no code appears twice.
constexpr bool CatalogSorted() {
  for (size_t i = 1; i < std::size(kCatalog); ++i)
    if (kCatalog[i - 1].code >= kCatalog[i].code) return false;
  return true;
}
static_assert(CatalogSorted(), "the error list must stay sorted by code, each code once");
}  // namespace

std::string_view QKCatalogPattern(int code) noexcept {
  // lower_bound finds the first entry whose code is not below the one asked for; a different code
  // there means the code is absent, which gives an empty view.
  auto it = std::lower_bound(std::begin(kCatalog), std::end(kCatalog), code,
                             [](const CatalogEntry& e, int c) { return e.code < c; });
  if (it == std::end(kCatalog) || it->code != code) return {};
  return it->pattern;
}

bool QKFormat(std::string_view pat, const TQKFmtArgs& args, std::string& out) {
  std::string r;
  r.reserve(pat.size() + 32);
  // next is the argument a plain placeholder takes; it moves to one past whichever argument was
  // last used.
  size_t next = 0;
  for (size_t i = 0; i < pat.size(); ++i) {
    char c = pat[i];
    if (c != '%') {
      r += c;
      continue;
    }
    // A lone '%' at the end of the pattern counts as a mismatch.
    if (i + 1 >= pat.size()) goto fail;
    if (pat[i + 1] == '%') {
      r += '%';
      ++i;
      continue;
    }
    {
      size_t j = i + 1;
      size_t index = next;
      // "%:0s" and "%0:s" both read index 0: an optional colon, the digits, then an optional colon
      // before the kind letter. For "[%s] %s [%:0s]" the arguments used are 0, 1, 0.
      if (pat[j] == ':' || (pat[j] >= '0' && pat[j] <= '9')) {
        // "%:0s" and "%0:s" both name an argument by index.
        if (pat[j] == ':') ++j;
        size_t k = j;
        while (k < pat.size() && pat[k] >= '0' && pat[k] <= '9') ++k;
        if (k == j) goto fail;
        index = 0;
        std::from_chars(pat.data() + j, pat.data() + k, index);
        j = k;
        if (j < pat.size() && pat[j] == ':') ++j;
      }
      if (j >= pat.size() || index >= args.size()) goto fail;
      const TQKFmtArg& a = args[index];
      switch (pat[j]) {
        case 's':
          // %s accepts either kind and prints integers in decimal; %d, %i and %u demand an
          // integer.
          if (a.IsInt()) r += std::to_string(a.Int());
          else r += a.Str();
          break;
        case 'd':
        case 'i':
        case 'u':
          if (!a.IsInt()) goto fail;
          // %u reinterprets the value as unsigned, so -1 prints as 18446744073709551615.
          r += pat[j] == 'u' ? std::to_string(uint64_t(a.Int())) : std::to_string(a.Int());
          break;
        default:
          goto fail;
      }
      next = index + 1;
      i = j;
    }
  }
  out = std::move(r);
  return true;
fail:
  // On any mismatch the output is the raw pattern, so a message is still produced.
  out = std::string(pat);
  return false;
}

std::string QKErrorPrefix(std::initializer_list<std::string_view> components) {
  std::string r = "[Qorvik]";
  for (auto c : components) {
    r += '[';
    r += c;
    r += ']';
  }
  return r;
}

std::string QKErrorPrefix(const std::vector<std::string>& components) {
  std::string r = "[Qorvik]";
  for (auto& c : components) {
    r += '[';
    r += c;
    r += ']';
  }
  return r;
}

std::string QKBuildErrorMessage(const std::vector<std::string>& components, const TQKFmtArgs& args,
                                TQKErrorCode code) {
  std::string text;
  bool constraint = code == ecDatSCheckViolated || code == ecDatSDuplicateKey ||
                    code == ecDatSNoParentRow || code == ecDatSChildRowsFound;
  // For the four constraint codes a (text, integer) pair is expected: flag 0 makes the text the
  // whole message, and any other integer fills the pattern with the text alone.
  if (constraint && args.size() == 2 && args[1].IsInt() && args[1].Int() == 0) {
    text = args[0].IsInt() ? std::to_string(args[0].Int()) : args[0].Str();
  } else if (constraint && args.size() == 2 && args[1].IsInt()) {
    QKFormat(QKCatalogPattern(code), TQKFmtArgs{args[0]}, text);
  } else {
    QKFormat(QKCatalogPattern(code), args, text);
  }
  // Example: components {"Stan"}, code 709 and argument "Phys" give "[Qorvik][Stan]-709. Manager
  // [Phys] must be linked with application". A code not in the catalogue leaves the text empty.
  std::string msg = QKErrorPrefix(components);
  msg += '-';
  msg += std::to_string(code);
  msg += ". ";
  msg += text;
  return msg;
}

bool QKRaiseThrough(IQKUnknown* initiator, std::unique_ptr<EQKError> exception) {
  if (!exception) return true;
  if (initiator) {
    // Only engine exceptions get the initiator's monitor, and it is attached before the handler
    // sees them.
    if (auto* eng = dynamic_cast<EQKDBEngineException*>(exception.get()))
      if (auto m = QKSupports<IQKMoniAdapter>(initiator)) eng->SetMonitor(m);
    if (auto h = QKSupports<IQKStanErrorHandler>(initiator)) {
      auto obj = QKSupports<IQKStanObject>(initiator);
      h->HandleError(obj.Get(), exception);
    }
  }
  // If the handler left the exception in place, Raise throws it with its dynamic type; otherwise
  // true tells the caller to stop.
  if (exception) exception->Raise();
  return true;
}

bool QKRaiseError(IQKUnknown* initiator, const std::vector<std::string>& components,
                  const TQKFmtArgs& args, TQKErrorCode code) {
  return QKRaiseThrough(initiator,
                 std::make_unique<EQKException>(code, QKBuildErrorMessage(components, args, code)));
}

void QKThrowError(const std::vector<std::string>& components, const TQKFmtArgs& args,
                  TQKErrorCode code) {
  throw EQKException(code, QKBuildErrorMessage(components, args, code));
}

bool QKCapabilityNotSupported(IQKUnknown* initiator, const std::vector<std::string>& components) {
  return QKRaiseError(initiator, components, {}, ecPhysCapabilityNotSupported);
}

bool QKRaiseManagerNotLinked(IQKUnknown* initiator, std::string_view managerName) {
  return QKRaiseError(initiator, {"Stan"}, {TQKFmtArg(managerName)}, ecStanManagerNotLinked);
}

std::unique_ptr<EQKError> QKCaptureException(std::exception_ptr p) {
  if (!p) return nullptr;
  try {
    // Rethrowing is how the stored exception's type is found; EQKError is caught before
    // std::exception because it derives from it.
    std::rethrow_exception(p);
  } catch (const EQKError& e) {
    return e.Clone();
  } catch (const std::exception& e) {
    return std::make_unique<EQKError>(QKExceptionDisplayText(e));
  } catch (...) {
    return std::make_unique<EQKError>("Unknown exception");
  }
}

std::string QKDemangledTypeName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // A failed demangle falls back to the raw type name, and free accepts the null pointer left in
  // that case.
  std::string r = (status == 0 && d) ? d : mangled;
  std::free(d);
  return r;
}

std::string QKExceptionDisplayText(const std::exception& e) {
  std::string r;
  if (auto* q = dynamic_cast<const EQKError*>(&e)) {
    r = q->ClassName();
    r += ": ";
    r += q->Message();
  } else {
    r = QKDemangledTypeName(e);
    r += ": ";
    r += e.what();
  }
  return r;
}

}  // namespace qk
