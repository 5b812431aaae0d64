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
// The message catalogue, sorted by code.
constexpr CatalogEntry kCatalog[] = {
    {1, "Name [%s] is Duplicated in the list"},
    {2, "Object with name [%s] is not found"},
    {3, "Column [%s] type is undefined"},
    {4, "No columns defined for table"},
    {5, "Check condition violated. Constraint [%s]"},
    {6, "Cannot begin edit row"},
    {7, "Cannot create child view. Relation [%s]"},
    {8, "Cannot delete row"},
    {9, "Column [%s] must have blob value"},
    {10, "Fixed length column [%s] data length mismatch.\r\nValue length - [%d], column fixed length - [%d]"},
    {11, "Row is not in editable state"},
    {12, "Column [%s] is read only"},
    {13, "Cannot insert row into table"},
    {14, "Column [%s] value must be not null"},
    {15, "Duplicate row found on unique index. Constraint [%s]"},
    {16, "Cannot process - no parent row. Constraint [%s]"},
    {17, "Cannot process - child rows found. Constraint [%s]"},
    {18, "Cannot compare rows"},
    {19, "Data type conversion is not supported"},
    {20, "Column [%s] is not searchable"},
    {21, "Row may have only single column of [dtParentRowRef] data type"},
    {22, "To operate invariant column [%s] data use other methods"},
    {23, "Cannot set parent row"},
    {24, "Row is not nested"},
    {25, "Column [%s] is not reference to other row"},
    {26, "Column [%s] is not reference to row set"},
    {28, "Cannot perform operation for row state"},
    {29, "Cannot change updates registry for DatS manager [%s]"},
    {30, "Too many aggregate values per view"},
    {31, "Grouping level exceeds maximum allowed for aggregate [%s]"},
    {32, "Variable length column [%s] overflow.\r\nValue length - [%d], column maximum length - [%d]"},
    {33, "Invalid foreign key [%s]"},
    {34, "Invalid unique key [%s]"},
    {35, "Cannot change column [%s] data type"},
    {36, "Invalid relation [%s]"},
    {37, "Cannot create parent view. Relation [%s]"},
    {38, "Cannot change table [%s] structure, when table has rows"},
    {39, "Found a cascading actions loop at checking foreign key [%s]"},
    {40, "Record already locked"},
    {41, "Record is not locked"},
    {42, "Assigning value [%s] is not compatible with column [%s] data type.\r\n%s"},
    {100, "Column with name [%s] is not found"},
    {101, "Expression unexpectedly terminated"},
    {102, "Expression must be aggregated"},
    {103, "Expression cannot be aggregated"},
    {104, "Type mismatch in expression"},
    {105, "Expression is incorrect"},
    {106, "Invalid use of keyword"},
    {107, "Invalid character found [%s]"},
    {108, "Name is not terminated properly"},
    {109, "String constant is not terminated properly"},
    {110, "'(' expected but [%s] found"},
    {111, "')' or ',' expected but [%s] found"},
    {112, "')' expected but [%s] found"},
    {113, "IN predicate list may not be empty"},
    {114, "Expected [%s]"},
    {115, "Arithmetic in filter expressions not supported"},
    {116, "Operation cannot mix aggregate value with record-varying value"},
    {117, "Empty expression"},
    {118, "Error evaluating expression.\r\n%s"},
    {200, "Bookmark is not found"},
    {201, "View [%s] is not a sorted view"},
    {202, "Adapter interface must be supplied"},
    {203, "Nested datasets cannot have a MasterSource"},
    {204, "Circular datalinks are not allowed"},
    {205, "To refresh dataset, cached updates must be commited or canceled"},
    {206, "To open dataset, DataTable or DataView must be supplied "},
    {207, "Index [%s] is not found"},
    {208, "Aggregate [%s] is not found"},
    {209, "Index definition is not complete"},
    {210, "Aggregate definition is not complete"},
    {211, "Cannot refresh unidirectional dataset"},
    {250, "Cannot make definition [%s] circular reference"},
    {251, "Cannot %s definition [%s]. It has accosiated connection"},
    {252, "Cannot make definition persistent"},
    {253, "Cannot load definition list, because it is already loaded"},
    {254, "Definition with name [%s] is not found"},
    {255, "Definition name [%s] is duplicated"},
    {300, "Driver [%s] is not registered.\r\nTo register it, you can drop component [TQKPhys%:0sDriverLink] into your project"},
    {301, "Cannot save definitions file name"},
    {302, "Connection must be active"},
    {303, "Capability is not supported"},
    {304, "Transaction must be active"},
    {305, "Cannot change command state"},
    {306, "Command text must be not empty"},
    {307, "Connection interface must be assigned"},
    {308, "Command must return row set"},
    {309, "Command must be is prepared state"},
    {310, "Cannot execute command returning row set or metainfo"},
    {311, "Command must be open for fetching"},
    {312, "Exact fetch returned wrong number of rows"},
    {313, "Meta information mismatch"},
    {314, "Cannot load vendor library [%s].\r\n%sCheck [%:0s] is located in one of the PATH directories or in application EXE direcrory"},
    {315, "Cannot get vendor library entry point [%s].\r\n%s"},
    {316, "Connection must be inactive"},
    {317, "Too many login retries. Allowed [%d] times"},
    {318, "Cannot %s in it current state"},
    {319, "Driver package name is undefined"},
    {320, "To perform operation driver manager, must be [%s]"},
    {321, "Character [%s] is missed"},
    {322, "Cannot preprocess command because not all parameters are defined"},
    {323, "Too long identifier (> 255)"},
    {324, "Unknown escape sequence [%s]"},
    {325, "Parameter [%s] ArraySize is less than ATimes"},
    {326, "Cannot perform action, because previous action is in progress"},
    {327, "Escape function [%s] isnot supported"},
    {328, "For metainfo retrivial supported only Define(mmReset)"},
    {329, "WHERE condition must be not empty"},
    {330, "Update table undefined"},
    {331, "Cannot parse object name - [%s]"},
    {332, "Syntax error in escape function [%s].\r\n%s"},
    {333, "Driver [%s] entry point is not registered.\r\nPossible reason: %s"},
    {334, "QKPhysManager shutdown timeout.\r\nPossible reason: application has not released all connection interfaces"},
    {335, "Parameter [%s] data type is unknown"},
    {336, "Data mapping for parameter [%s] is not supported"},
    {337, "Data mapping for column [%s] is not supported"},
    {338, "Parameter [%s] definition changed. Query must be reprepared"},
    {339, "A meta data argument [%s] is not defined"},
    {340, "Macro [%s] expansion is nested too deeply"},
    {400, "Record has been changed/deleted by another user. %s [%d] record(s)."},
    {401, "Record is locked by another user"},
    {402, "Operation cannot be performed without assigned SelectCommand"},
    {404, "Update post failed"},
    {405, "Row editing disabled"},
    {406, "Row inserting disabled"},
    {407, "Row deleting disabled"},
    {500, "Application must have only single QK manager"},
    {501, "Manager must be inactive"},
    {502, "Manager must be active"},
    {503, "Connection name [%s] must be unique"},
    {504, "Connection [%s] must be inactive"},
    {505, "Connection [%s] must be active"},
    {506, "User has canceled connection [%s] establishment"},
    {507, "Connection cannot be pooled. Either is not named, either has additional params"},
    {508, "Connection [%s] does not found"},
    {509, "Command must be in active state"},
    {510, "Command must be in inactive state"},
    {511, "Not in cached update mode"},
    {600, "Ascii field [%s] does not found"},
    {601, "Source dataset not set"},
    {602, "Destination dataset not set"},
    {603, "Destination ascii data file name must be defined"},
    {604, "Source ascii data file name must be defined"},
    {605, "Ascii field [%s] size is undefined in Fixed Size Record format"},
    {606, "Ascii field [%s] name is Duplicated"},
    {607, "Bad ASCII value [%s] format for mapping item [%s].\r\n%s"},
    {608, "Undefined source field or expression for destination field [%s]"},
    {700, "Timeout expired"},
    {701, "Cannot get access to BLOB raw data"},
    {702, "To perform operation pool must be inactive"},
    {703, "To perform operation pool must be active"},
    {704, "Cannot start thread"},
    {705, "Cannot perform nonblocking action, while other nonblocking action is in progress"},
    {706, "Macro [%s] does not found"},
    {707, "Bad parameter [%s] row index"},
    {708, "Timeout acquiring %s from pool. Possible reason:\r\n%s"},
    {709, "Manager [%s] must be linked with application"},
    {1001, "Connection parameter [%s] must be not empty"},
    {1002, "dbExpress is not properly istalled on this machine.\r\nDbExpress driver configuration file [%s] does not found"},
    {1101, "Unsupported MySQL version [%i].\r\nSupported are client and server from v 3.20 to v 5.0"},
    {1102, "Port number cannot be changed"},
    {1103, "Error in parameter [%s] definition. %s"},
    {1104, "Failed to initialize embedded server.\r\nSee MySQL log files for details"},
    {1105, "Connection is busy. %s"},
    {1201, "Data too large for variable"},
    {1202, "Variable C data type [%d] is not supported"},
    {1203, "Parameter [%s] must have the same array size as first parameter"},
    {1305, "No cursors available"},
    {1307, "Cannot assign value to BFILE/CFILE parameter [%s]"},
    {1308, "No cursor parameters are defined. Include fiMeta into FetchOptions.Items"},
    {1309, "OCI is not properly istalled on this machine (NOE1/INIT)"},
    {1310, "Bad OCI version [%s]. Qorvik Oracle Driver requires at least 8.0.3 (NOE2/INIT)"},
    {1312, "Index [%d] is out of array range [0 .. %d] (NOE4/VAR)"},
    {1313, "Bad or undefined variable value size (NOE5/VAR)"},
    {1314, "Bad or undefined variable array length (NOE6/VAR)"},
    {1315, "Bad or undefined variable [%s] value type %d (NOE7/VAR)"},
    {1316, "Unsupported variable data type (NOE8/VAR)"},
    {1317, "Data length [%d] is to large for variable [%s] (NOE10/VAR)"},
    {1318, "Variable require prepared statement for operation (NOE11/VAR)"},
    {1319, "Bad or undefined variable param type (NOE12/VAR)"},
    {1320, "Piece wiese operation for unknown variable (NOE13/STMT)"},
    {1321, "Piece wiese operation for invalid variable (NOE14/STMT)"},
    {1323, "Maximum length (%d) of GTRID exceeded - %d (NOE18/TX)"},
    {1324, "Maximum length (%d) of BQUAL exceeded - %d (NOE19/TX)"},
    {1325, "Maximum length (%d) of transaction name exceeded - %d (NOE20/TX)"},
    {1326, "Too many close braces in names file after alias [%s] (NOE105/DB)"},
    {1327, "Name [%s] is not a callable PL/SQL object (NOE130/SP)"},
    {1328, "PL/SQL object name is empty (NOE131/SP)"},
    {1329, "Name [%s] is not a proc of package [%s] (NOE134/SP)"},
    {1330, "Parameter with type TABLE OF BOOLEAN/RECORD not supported (use TQKQuery) (NOE135/SP)"},
    {1331, "Parameter with type RECORD must be of named type (use TQKQuery) (NOE142/SP)"},
};
}  // namespace

std::string_view QKCatalogPattern(int code) noexcept {
  auto it = std::lower_bound(std::begin(kCatalog), std::end(kCatalog), code,
                             [](const CatalogEntry& e, int c) { return e.code < c; });
  if (it == std::end(kCatalog) || it->code != code) return {};
  return it->pattern;
}

bool QKFormat(std::string_view pat, const TQKFmtArgs& args, std::string& out) {
  std::string r;
  r.reserve(pat.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < pat.size(); ++i) {
    char c = pat[i];
    if (c != '%') {
      r += c;
      continue;
    }
    if (i + 1 >= pat.size()) goto fail;
    if (pat[i + 1] == '%') {
      r += '%';
      ++i;
      continue;
    }
    {
      size_t j = i + 1;
      size_t index = next;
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
          if (a.IsInt()) r += std::to_string(a.Int());
          else r += a.Str();
          break;
        case 'd':
        case 'i':
        case 'u':
          if (!a.IsInt()) goto fail;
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
                                int code) {
  std::string text;
  bool constraint = code == 5 || code == 15 || code == 16 || code == 17;
  if (constraint && args.size() == 2 && args[1].IsInt() && args[1].Int() == 0) {
    text = args[0].IsInt() ? std::to_string(args[0].Int()) : args[0].Str();
  } else if (constraint && args.size() == 2 && args[1].IsInt()) {
    QKFormat(QKCatalogPattern(code), TQKFmtArgs{args[0]}, text);
  } else {
    QKFormat(QKCatalogPattern(code), args, text);
  }
  std::string msg = QKErrorPrefix(components);
  msg += '-';
  msg += std::to_string(code);
  msg += ". ";
  msg += text;
  return msg;
}

void QKRaiseThrough(IQKUnknown* initiator, std::unique_ptr<EQKError> exception) {
  if (!exception) return;
  if (initiator) {
    if (auto* eng = dynamic_cast<EQKDBEngineException*>(exception.get()))
      if (auto m = QKSupports<IQKMoniAdapter>(initiator)) eng->SetMonitor(m);
    if (auto h = QKSupports<IQKStanErrorHandler>(initiator)) {
      auto obj = QKSupports<IQKStanObject>(initiator);
      h->HandleError(obj.Get(), exception);
    }
  }
  if (exception) exception->Raise();
}

void QKRaiseError(IQKUnknown* initiator, const std::vector<std::string>& components,
                  const TQKFmtArgs& args, int code) {
  QKRaiseThrough(initiator,
                 std::make_unique<EQKException>(code, QKBuildErrorMessage(components, args, code)));
}

void QKThrowError(const std::vector<std::string>& components, const TQKFmtArgs& args, int code) {
  throw EQKException(code, QKBuildErrorMessage(components, args, code));
}

void QKCapabilityNotSupported(IQKUnknown* initiator, const std::vector<std::string>& components) {
  QKRaiseError(initiator, components, {}, 303);
}

void QKRaiseManagerNotLinked(IQKUnknown* initiator, std::string_view managerName) {
  QKRaiseError(initiator, {"Stan"}, {TQKFmtArg(managerName)}, 709);
}

std::unique_ptr<EQKError> QKCaptureException(std::exception_ptr p) {
  if (!p) return nullptr;
  try {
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
