// The error model: the exception family, the message catalogue, the safe
// message formatter and the delivery of errors through error handlers.
//
// Codes have names: TQKErrorCode is generated from the one list of (code,
// name, text) in nzQKStanErrorList.h, which also fills the catalogue, so raise
// sites write `ecDefNotFound`, never 254.
//
// Guard convention: QKRaiseError, QKRaiseThrough and the shorthands built on
// them either throw or, when an error handler swallowed the error, return
// true. They are [[nodiscard]]: true means "the operation stops here", so
// every caller writes `if (QKRaiseError(...)) return ...;` and code that
// relies on the failed precondition never runs on past a swallowed error.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stan/nzQKStanErrorList.h"
#include "stan/nzQKStanIntf.h"

namespace qk {

// The catalogue's codes by name (unscoped so a name reads as its number in
// an EQKException's code; the raise functions accept only these names).
enum TQKErrorCode : int32_t {
#define QK_ERROR_ENUM(code, name, text) name = code,
  QK_ERROR_LIST(QK_ERROR_ENUM)
#undef QK_ERROR_ENUM
};

// The code an engine exception carries: the driver family, not a catalogue
// entry (each diagnostic record holds the DBMS's native number).
enum TQKErrorFamily : int32_t {
  efDBExpress = 1000,
  efMySQL = 1100,
  efODBC = 1200,
  efOracle = 1300,
};

// Root of every exception the library and its stand-ins for platform errors
// throw. Carries the message and reports its own class name, so that callers
// can show "<class name>: <message>".
class EQKError : public std::exception {
 public:
  EQKError() = default;
  explicit EQKError(std::string msg) : message_(std::move(msg)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string m) { message_ = std::move(m); }
  virtual const char* ClassName() const noexcept { return "EQKError"; }
  // A new independent copy of the same class (for re-raising in another thread).
  virtual std::unique_ptr<EQKError> Clone() const { return std::make_unique<EQKError>(*this); }
  // Throws a copy of *this with its dynamic type.
  [[noreturn]] virtual void Raise() const { throw *this; }

 private:
  std::string message_;
};

// Declares the class-name, clone and raise members of an exception class.
#define QK_EXCEPTION_CLASS(Cls)                                                              \
  const char* ClassName() const noexcept override { return #Cls; }                           \
  std::unique_ptr<::qk::EQKError> Clone() const override { return std::make_unique<Cls>(*this); } \
  [[noreturn]] void Raise() const override { throw *this; }

// Stand-ins for the platform's general error kinds.
class EQKConvertError : public EQKError {  // a text that cannot be parsed
 public:
  using EQKError::EQKError;
  QK_EXCEPTION_CLASS(EQKConvertError)
};
class EQKIntfNotSupported : public EQKError {  // E_NOINTERFACE
 public:
  using EQKError::EQKError;
  QK_EXCEPTION_CLASS(EQKIntfNotSupported)
};
class EQKInvalidCast : public EQKError {
 public:
  using EQKError::EQKError;
  QK_EXCEPTION_CLASS(EQKInvalidCast)
};
class EQKZeroDivide : public EQKError {  // integer or decimal division by zero
 public:
  using EQKError::EQKError;
  QK_EXCEPTION_CLASS(EQKZeroDivide)
};
class EQKOverflow : public EQKError {  // a number out of the target's range
 public:
  using EQKError::EQKError;
  QK_EXCEPTION_CLASS(EQKOverflow)
};
// The silent abort: a cancellation asked for by the user or the program, not
// a failure. Callers that see it treat the operation as cancelled.
class EQKAbort : public EQKError {
 public:
  EQKAbort() : EQKError("Operation aborted") {}
  using EQKError::EQKError;
  QK_EXCEPTION_CLASS(EQKAbort)
};

class EQKOutOfMemory : public EQKError {
 public:
  using EQKError::EQKError;
  QK_EXCEPTION_CLASS(EQKOutOfMemory)
};
// The dataset framework's general database error.
class EQKDatabaseError : public EQKError {
 public:
  using EQKError::EQKError;
  QK_EXCEPTION_CLASS(EQKDatabaseError)
};

// Base of all library errors: adds the catalogue number (or the driver
// family code for DBMS errors: 1000 dbExpress, 1100 MySQL, 1200 ODBC, 1300 Oracle).
class EQKException : public EQKDatabaseError {
 public:
  EQKException() = default;
  EQKException(int32_t code, std::string msg) : EQKDatabaseError(std::move(msg)), code_(code) {}
  int32_t ErrorCode() const noexcept { return code_; }
  void SetErrorCode(int32_t c) noexcept { code_ = c; }
  QK_EXCEPTION_CLASS(EQKException)

 private:
  int32_t code_ = 0;
};

enum class TQKDBErrorKind : uint8_t {
  dkOther, dkNoData, dkRecordLocked, dkUniqueViolated, dkForeignKeyViolated,
  dkObjectMissing, dkLoginInvalid, dkPasswordExpired, dkPasswordExpiring, dkAborted
};
using enum TQKDBErrorKind;

// One diagnostic record of a DBMS.
struct TQKDBError {
  std::string message;
  int32_t errorCode = 0;
  int32_t level = 0;
  std::string objName;
  TQKDBErrorKind kind = dkOther;
  int32_t commandTextOffset = -1;
  int32_t rowIndex = -1;

  TQKDBError() = default;
  TQKDBError(int32_t lvl, int32_t offset, TQKDBErrorKind k, std::string obj, std::string msg,
             int32_t code)
      : message(std::move(msg)), errorCode(code), level(lvl), objName(std::move(obj)),
        kind(k), commandTextOffset(offset) {}
};

// A DBMS error with one item per diagnostic record.
class EQKDBEngineException : public EQKException {
 public:
  EQKDBEngineException() = default;
  EQKDBEngineException(int32_t code, std::string msg) : EQKException(code, std::move(msg)) {}
  int ErrorCount() const noexcept { return int(errors_.size()); }
  const TQKDBError& Errors(int i) const { return errors_.at(size_t(i)); }
  TQKDBError& Errors(int i) { return errors_.at(size_t(i)); }
  TQKDBErrorKind Kind() const noexcept { return errors_.empty() ? dkOther : errors_[0].kind; }
  void Append(TQKDBError e) { errors_.push_back(std::move(e)); }
  const TQKPtr<IQKMoniAdapter>& Monitor() const noexcept { return moni_; }
  void SetMonitor(TQKPtr<IQKMoniAdapter> m) noexcept { moni_ = std::move(m); }
  // A copy keeps every item whole, failing-row index included, so an error
  // re-raised in another thread still tells which array row failed.
  QK_EXCEPTION_CLASS(EQKDBEngineException)

 private:
  std::vector<TQKDBError> errors_;
  TQKPtr<IQKMoniAdapter> moni_;
};

// ---------------------------------------------------------------------------
// Message formatting
// ---------------------------------------------------------------------------

// One argument of a catalogue pattern: a text or an integer.
class TQKFmtArg {
 public:
  TQKFmtArg(std::string_view s) : isInt_(false), s_(s) {}
  TQKFmtArg(const std::string& s) : isInt_(false), s_(s) {}
  TQKFmtArg(const char* s) : isInt_(false), s_(s ? s : "") {}
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I>>>
  TQKFmtArg(I v) : isInt_(true), i_(static_cast<int64_t>(v)) {}
  bool IsInt() const noexcept { return isInt_; }
  int64_t Int() const noexcept { return i_; }
  const std::string& Str() const noexcept { return s_; }

 private:
  bool isInt_;
  std::string s_;
  int64_t i_ = 0;
};
using TQKFmtArgs = std::vector<TQKFmtArg>;

// Formats a pattern with %s, %d, %i, %u, %% and the indexed forms %:Ns / %:Nd
// (argument N, 0-based; the sequential index continues after it). Never
// interprets argument text. Returns false when the placeholders and the
// arguments do not match (kinds or count); `out` then holds the pattern.
bool QKFormat(std::string_view pattern, const TQKFmtArgs& args, std::string& out);

// "[Qorvik][Stan][Def]"
std::string QKErrorPrefix(std::initializer_list<std::string_view> components);
std::string QKErrorPrefix(const std::vector<std::string>& components);

// The catalogue pattern of a code; empty for codes not in the catalogue.
std::string_view QKCatalogPattern(int code) noexcept;

// The complete message of a catalogued error (prefix, "-", code, ". ", text).
// For codes 5, 15, 16, 17 pass (text, flag): flag 1 fills the pattern with the
// text, flag 0 uses the text itself as the message.
std::string QKBuildErrorMessage(const std::vector<std::string>& components, const TQKFmtArgs& args,
                                TQKErrorCode code);

// Builds a catalogued EQKException and delivers it (see QKRaiseThrough).
// Throws, or returns true when an error handler swallowed the error: the
// caller stops the operation then (`if (QKRaiseError(...)) return;`).
[[nodiscard]] bool QKRaiseError(IQKUnknown* initiator, const std::vector<std::string>& components,
                                const TQKFmtArgs& args, TQKErrorCode code);
// Shorthand for callers without an initiator: always throws.
[[noreturn]] void QKThrowError(const std::vector<std::string>& components, const TQKFmtArgs& args,
                               TQKErrorCode code);
// ecPhysCapabilityNotSupported (303) "Capability is not supported"; as QKRaiseError.
[[nodiscard]] bool QKCapabilityNotSupported(IQKUnknown* initiator,
                                            const std::vector<std::string>& components);
// ecStanManagerNotLinked (709) with the manager's name; as QKRaiseError.
[[nodiscard]] bool QKRaiseManagerNotLinked(IQKUnknown* initiator, std::string_view managerName);

// Delivers a built exception: stores the initiator's monitor in an engine
// exception, passes it to the initiator's error handler, then throws what is
// left. Returns true when the handler swallowed it (or nothing was given):
// the caller stops the operation all the same.
[[nodiscard]] bool QKRaiseThrough(IQKUnknown* initiator, std::unique_ptr<EQKError> exception);

// Keeps the exception currently being handled alive as an independent copy
// (for re-raising in another thread). Library errors are cloned with their
// class; other std::exceptions become an EQKError with their text.
std::unique_ptr<EQKError> QKCaptureException(std::exception_ptr p);

// "<class name>: <message>" for any exception; for non-library exceptions a
// readable demangled type name.
std::string QKExceptionDisplayText(const std::exception& e);
std::string QKDemangledTypeName(const std::exception& e);

}  // namespace qk
