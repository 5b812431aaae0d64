// The MySQL dialect and the reading of SHOW COLUMNS type texts.
#include "phys/nzQKPhysMySQLMeta.h"

#include <charconv>

#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {

// Strips blanks, tabs, carriage returns and line feeds from both ends without copying; text that
// holds only these becomes an empty view.
std::string_view TrimView(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Argument i of the escape, trimmed. A missing argument gives an empty string, so the rewrites
// below can still build their text when the escape has fewer arguments than they read.
std::string Arg(const TQKPhysEscapeData& e, size_t i) {
  return i < e.args.size() ? std::string(TrimView(e.args[i])) : std::string();
}

// The argument without one pair of surrounding single quotes.
std::string Unquoted(std::string s) {
  // Only a quote at each end is removed: 'day' gives day, while 'day (no closing quote) or a lone
  // quote (size below 2) comes back unchanged.
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

// Only 0 counts as case-sensitive; 1, 2 and any other value, negative ones included, give ncLower.
TQKMySQLNameCase QKMySQLNameCaseOf(int64_t lowerCaseTableNames) noexcept {
  return lowerCaseTableNames == 0 ? TQKMySQLNameCase::ncSensitive : TQKMySQLNameCase::ncLower;
}

TQKPhysMySQLMetadata::TQKPhysMySQLMetadata(std::string definitionName, TQKPtr<IQKPhysMetaInfoSource> source,
                                           int64_t serverVersion, int64_t clientVersion,
                                           TQKMySQLNameCase nameCase, bool backslashEscapes)
    : TQKPhysConnectionMetadata(std::move(definitionName), std::move(source)),
      serverVersion_(serverVersion),
      clientVersion_(clientVersion),
      nameCase_(nameCase),
      backslashEscapes_(backslashEscapes) {}

// Savepoints exist from server 4.1.0 on, with versions packed as the header describes (4.1.0 ->
// 401000000).
bool TQKPhysMySQLMetadata::TxSavepoints() const { return serverVersion_ >= 401000000; }

TQKPhysNameParts TQKPhysMySQLMetadata::QuotedCaseSensitiveParts() const {
  // Under case-sensitive naming every name part is compared as written. Otherwise the empty set
  // says that no part is.
  if (nameCase_ == TQKMySQLNameCase::ncSensitive) return {npCatalog, npSchema, npDBLink, npBaseObject, npObject};
  return {};
}

// Quoting does not change the rule here: unquoted names keep the same case rule as quoted ones.
TQKPhysNameParts TQKPhysMySQLMetadata::UnquotedCaseSensitiveParts() const { return QuotedCaseSensitiveParts(); }

TQKPhysNameParts TQKPhysMySQLMetadata::LowerCaseParts() const {
  // Names the server compares as written are never folded.
  if (nameCase_ == TQKMySQLNameCase::ncSensitive) return {};
  // On an ncLower server, table and object names are always folded. Catalog (database) names are
  // folded only above 4.0.19 (400019999), so on 4.0.19 and older they stay as written.
  TQKPhysNameParts p{npBaseObject, npObject};
  if (serverVersion_ > 400019999) p.Include(npCatalog);
  return p;
}

TQKSQLQuoting TQKPhysMySQLMetadata::SQLQuoting() const {
  TQKSQLQuoting q;
  // Identifiers take a backtick on both sides. The flag tells the quoting whether a backslash
  // inside a string literal acts as an escape.
  q.idOpen = q.idClose = '`';
  q.backslashEscapes = backslashEscapes_;
  return q;
}

TQKPhysInsertDefaultsKind TQKPhysMySQLMetadata::InsertDefaultsKind() const {
  // Servers below 4.0 get idNullColumn; 4.0 and later get idDefaultColumn.
  return serverVersion_ < 400000000 ? idNullColumn : idDefaultColumn;
}

std::string TQKPhysMySQLMetadata::CastLiteral(const std::string& text, const char* type) const {
  // The quote is doubled and, under backslash escapes, the backslash too:
  // the text can never end the literal early.
  std::string r;
  // The 24 spare bytes cover the CAST wrapper and a few doubled characters; the string still grows
  // past this when it needs to.
  r.reserve(text.size() + 24);
  // Below 4.0 the result is a bare quoted literal. From 4.0 on it is wrapped, so text a'b with
  // type TIME gives CAST('a''b' AS TIME).
  if (serverVersion_ >= 400000000) r += "CAST(";
  r += '\'';
  for (char c : text) {
    r += c;
    if (c == '\'' || (c == '\\' && backslashEscapes_)) r += c;
  }
  r += '\'';
  if (serverVersion_ >= 400000000) {
    r += " AS ";
    r += type;
    r += ')';
  }
  return r;
}

// The three temporal literals differ only in the target type they pass to CastLiteral.
std::string TQKPhysMySQLMetadata::DateLiteral(const std::string& text) { return CastLiteral(text, "DATE"); }
std::string TQKPhysMySQLMetadata::DateTimeLiteral(const std::string& text) {
  return CastLiteral(text, "DATETIME");
}
std::string TQKPhysMySQLMetadata::TimeLiteral(const std::string& text) { return CastLiteral(text, "TIME"); }

std::string TQKPhysMySQLMetadata::LikeEscape(char escapeChar, const std::string& pattern) {
  // Appends an ESCAPE clause after the pattern. The escape character is written so that it cannot
  // end the literal: a backslash under backslash escapes is written twice, a quote is written as
  // '', and any other character as it is. For example, pattern 'a!%' with '!' gives 'a!%' ESCAPE
  // '!'.
  std::string r = pattern;
  r += " ESCAPE '";
  if (escapeChar == '\\' && backslashEscapes_) r += "\\\\";
  else if (escapeChar == '\'') r += "''";
  else r += escapeChar;
  r += '\'';
  return r;
}

bool TQKPhysMySQLMetadata::LockNoWait() const {
  // MariaDB numbers its versions from 10 on, MySQL stays below.
  return serverVersion_ >= 1003000000 || (serverVersion_ >= 800000000 && serverVersion_ < 1000000000);
}

TQKPhysCommandKind TQKPhysMySQLMetadata::CommandKindOfUnknownWord(std::string_view word) const {
  // SHOW, EXPLAIN, DESCRIBE and DESC, compared without regard to case, return rows, so they count
  // as selects. Every other word goes to the base class.
  if (QKSameTextNoCase(word, "SHOW") || QKSameTextNoCase(word, "EXPLAIN") ||
      QKSameTextNoCase(word, "DESCRIBE") || QKSameTextNoCase(word, "DESC")) {
    return skSelect;
  }
  return TQKPhysConnectionMetadata::CommandKindOfUnknownWord(word);
}

std::string TQKPhysMySQLMetadata::EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& e) {
  const std::string& name = e.functionName;
  const std::string args = JoinArgs(e);
  auto call = [&](std::string_view fn, const std::string& a) { return std::string(fn) + "(" + a + ")"; };
  switch (code) {
    case efROUND:
    case efTRUNCATE:
      // With a single argument, ROUND and TRUNCATE get an explicit count of zero decimals, so
      // ROUND(x) becomes ROUND(x, 0).
      if (e.args.size() >= 2) return call(name, args);
      return call(name, Arg(e, 0) + ", 0");
    case efDECODE: {
      // Arguments after the first are paired as WHEN/THEN, and a leftover last one becomes ELSE.
      // Tracing DECODE(x, a, 1, b, 2, 9) with six arguments: i=1 and i=3 add the two WHENs, then
      // i=5 fails i+1<6 but passes i<6, giving CASE x WHEN a THEN 1 WHEN b THEN 2 ELSE 9 END.
      std::string r = "CASE " + Arg(e, 0);
      size_t i = 1;
      for (; i + 1 < e.args.size(); i += 2) r += " WHEN " + Arg(e, i) + " THEN " + Arg(e, i + 1);
      if (i < e.args.size()) r += " ELSE " + Arg(e, i);
      return r + " END";
    }
    case efBIT_LENGTH:
      // Before 4.0 the bit length is derived from the byte length times 8.
      if (serverVersion_ < 400000000) return "(LENGTH(" + Arg(e, 0) + ") * 8)";
      return call(name, args);
    // DIFFERENCE is written as one SOUNDEX value minus the other.
    case efDIFFERENCE: return "(SOUNDEX(" + Arg(e, 0) + ") - SOUNDEX(" + Arg(e, 1) + "))";
    // LENGTH is measured after RTRIM, so trailing blanks are not counted.
    case efLENGTH: return "LENGTH(RTRIM(" + Arg(e, 0) + "))";
    case efPOSITION: return "POSITION(" + Arg(e, 0) + " IN " + Arg(e, 1) + ")";
    case efRANDOM: return call("RAND", args);
    // The unit may arrive quoted, and it is unquoted so that EXTRACT('YEAR', d) becomes
    // EXTRACT(YEAR FROM d).
    case efEXTRACT: return call(name, Unquoted(Arg(e, 0)) + " FROM " + Arg(e, 1));
    case efTIMESTAMPADD: {
      std::string unit = Unquoted(Arg(e, 0));
      // Before 5.0 the call becomes DATE_ADD, and a week unit is turned into days: ('week', 2, d)
      // gives DATE_ADD(d, INTERVAL 2 * 7 DAY). From 5.0 on the call keeps its name and uses the
      // unquoted unit.
      if (serverVersion_ < 500000000) {
        std::string amount = Arg(e, 1);
        if (QKSameTextNoCase(unit, "week")) {
          amount += " * 7";
          unit = "DAY";
        }
        return "DATE_ADD(" + Arg(e, 2) + ", INTERVAL " + amount + " " + unit + ")";
      }
      return call(name, unit + ", " + Arg(e, 1) + ", " + Arg(e, 2));
    }
    case efTIMESTAMPDIFF:
      // Before 5.0 there is no rewrite, so QKPhysSQLThrow reports the escape as unknown, with its
      // name as the argument.
      if (serverVersion_ < 500000000) QKPhysSQLThrow(TQKPhysSQLError::EscapeFunctionUnknown, {name});
      return call(name, Unquoted(Arg(e, 0)) + ", " + Arg(e, 1) + ", " + Arg(e, 2));
    case efWEEK:
      // Below 4.0, WEEK passes through unchanged. From 4.0 on the result is one higher than the
      // server's WEEK(d), written as (WEEK(d) + 1).
      if (serverVersion_ < 400000000) return call(name, args);
      return "(WEEK(" + Arg(e, 0) + ") + 1)";
    // CATALOG maps to the current database. SCHEMA maps to an empty literal, since NameParts lists
    // no schema part.
    case efCATALOG: return "DATABASE()";
    case efSCHEMA: return "''";
    // IF(c, a, b) becomes CASE WHEN c THEN a ELSE b END.
    case efIF: return "CASE WHEN " + Arg(e, 0) + " THEN " + Arg(e, 1) + " ELSE " + Arg(e, 2) + " END";
    case efCONVERT:
      // Before 4.0, CONVERT is dropped and only its first argument is kept.
      if (serverVersion_ < 400000000) return Arg(e, 0);
      return call(name, args);
    default: return call(name, args);
  }
}

// ---------------------------------------------------------------------------
// Type texts
// ---------------------------------------------------------------------------

TQKDataType QKMySQLDecimalIntType(uint32_t digits, bool isUnsigned) noexcept {
  // The cut-offs follow the largest M-digit value. DECIMAL(3,0) needs dtUInt16 because 999 exceeds
  // a byte. Unsigned, 19 digits still fit in dtUInt64, but signed 19-digit values such as
  // 9999999999999999999 exceed int64, so the signed ladder stops at 18.
  if (isUnsigned) {
    if (digits <= 2) return dtByte;
    if (digits <= 4) return dtUInt16;
    if (digits <= 9) return dtUInt32;
    if (digits <= 19) return dtUInt64;
  } else {
    if (digits <= 2) return dtSByte;
    if (digits <= 4) return dtInt16;
    if (digits <= 9) return dtInt32;
    if (digits <= 18) return dtInt64;
  }
  return dtUnknown;
}

namespace {

// The quoted values of an ENUM or SET argument list ('a','b''c').
std::vector<std::string> QuotedValues(std::string_view args) {
  // Collects every single-quoted value and skips the commas and blanks between them. A doubled
  // quote inside a value becomes one quote, so 'a','b''c' gives a and b'c. An unclosed last value
  // runs to the end of the text.
  std::vector<std::string> r;
  size_t i = 0;
  while (i < args.size()) {
    if (args[i] != '\'') {
      ++i;
      continue;
    }
    std::string v;
    ++i;
    while (i < args.size()) {
      char c = args[i];
      if (c == '\'' && i + 1 < args.size() && args[i + 1] == '\'') {
        v += '\'';
        i += 2;
      } else if (c == '\'') {
        ++i;
        break;
      } else {
        v += c;
        ++i;
      }
    }
    r.push_back(std::move(v));
  }
  return r;
}

// Parses the whole trimmed text as an int32. Empty text, extra characters or overflow give dflt,
// so " 10 " gives 10 while "10,2" gives dflt.
int32_t IntArg(std::string_view s, int32_t dflt) {
  s = TrimView(s);
  int32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : dflt;
}

}  // namespace

TQKMySQLColumnType QKMySQLParseColumnType(std::string_view text, int32_t maxBcdPrecision, int32_t maxBcdScale) {
  TQKMySQLColumnType t;
  text = TrimView(text);
  // The type word ends at the first '(' or blank, whichever comes first; when neither is found,
  // the whole text is the word. For "int(10) unsigned" this gives word INT, args 10 and suffix "
  // unsigned".
  size_t open = text.find('(');
  size_t blank = text.find(' ');
  size_t wordEnd = std::min(open, blank);
  if (wordEnd == std::string_view::npos) wordEnd = text.size();
  std::string word = QKUpperAscii(text.substr(0, wordEnd));
  std::string_view args, suffix;
  // A '(' that comes after a blank does not open an argument list; it stays in the suffix.
  if (open != std::string_view::npos && open == wordEnd) {
    // The argument list ends at the last ")" (ENUM values may hold ")").
    size_t close = text.rfind(')');
    // With no ')' after the '(', the arguments run to the end of the text.
    if (close == std::string_view::npos || close < open) close = text.size();
    args = text.substr(open + 1, close - open - 1);
    suffix = close < text.size() ? text.substr(close + 1) : std::string_view();
  } else {
    suffix = text.substr(wordEnd);
  }
  // UNSIGNED anywhere in the suffix, in any case, sets the flag. Other words in the suffix are
  // ignored.
  t.isUnsigned = QKUpperAscii(suffix).find("UNSIGNED") != std::string::npos;
  const bool u = t.isUnsigned;
  // Reads "p" or "p,s", and missing or unreadable parts take the defaults: "10,2" gives (10,2),
  // "8" gives (8,ds), and empty args give (dp,ds).
  auto two = [&](int32_t dp, int32_t ds) {
    size_t comma = args.find(',');
    if (args.empty()) return std::pair<int32_t, int32_t>(dp, ds);
    if (comma == std::string_view::npos) return std::pair<int32_t, int32_t>(IntArg(args, dp), ds);
    return std::pair<int32_t, int32_t>(IntArg(args.substr(0, comma), dp), IntArg(args.substr(comma + 1), ds));
  };
  // Large text and binary types lose caSearchable and are flagged as blob data.
  auto blob = [&](TQKDataType dt) {
    t.dataType = dt;
    t.attributes.Exclude(caSearchable);
    t.attributes.Include(caBlobData);
  };

  if (word == "ENUM") {
    std::vector<std::string> vals = QuotedValues(args);
    // A two-value ENUM whose values match one of these pairs, in any case and either order, reads
    // as a boolean, as enum('n','y') does. Its length then stays 0.
    if (vals.size() == 2) {
      std::string a = QKUpperAscii(vals[0]), b = QKUpperAscii(vals[1]);
      static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
          {"Y", "N"}, {"T", "F"}, {"TRUE", "FALSE"}, {"YES", "NO"}};
      for (auto [x, y] : kPairs) {
        if ((a == x && b == y) || (a == y && b == x)) {
          t.dataType = dtBoolean;
          return t;
        }
      }
    }
    // Any other ENUM is a string as long as its longest value.
    t.dataType = dtAnsiString;
    for (const std::string& v : vals) t.length = std::max<int64_t>(t.length, int64_t(v.size()));
  } else if (word == "SET") {
    std::vector<std::string> vals = QuotedValues(args);
    t.dataType = dtAnsiString;
    // A SET value joins several members with commas, so the length is the sum of all values plus
    // one comma between each: ('a','bb','c') gives 1+1+2+1+1 = 6.
    for (size_t i = 0; i < vals.size(); ++i) t.length += int64_t(vals[i].size()) + (i ? 1 : 0);
  } else if (word == "TINYINT") {
    t.dataType = u ? dtByte : dtSByte;
  } else if (word == "BOOL" || word == "BOOLEAN") {
    t.dataType = dtBoolean;
  } else if (word == "BIT") {
    // BIT(1) is a flag; wider BIT values are their bytes.
    t.length = IntArg(args, 1);
    // BIT(1), BIT(0) and BIT without a length are booleans. BIT(12) takes (12+7)/8 = 2 bytes.
    t.dataType = t.length <= 1 ? dtBoolean : dtByteString;
    if (t.dataType == dtByteString) t.length = (t.length + 7) / 8;
  } else if (word == "SMALLINT") {
    t.dataType = u ? dtUInt16 : dtInt16;
  } else if (word == "MEDIUMINT" || word == "INTEGER" || word == "INT") {
    t.dataType = u ? dtUInt32 : dtInt32;
  } else if (word == "BIGINT") {
    t.dataType = u ? dtUInt64 : dtInt64;
  } else if (word == "FLOAT" || word == "DOUBLE" || word == "REAL") {
    auto [p, s] = two(24, 0);
    t.precision = p;
    t.scale = s;
    // FLOAT, DOUBLE and REAL are doubles up to precision 16, and always when there are no
    // arguments; above 16 they are BCD, so double(20,4) gives dtBCD with precision 20 and scale 4.
    // Without arguments, FLOAT reports precision 24 while DOUBLE and REAL report 53.
    t.dataType = p <= 16 || args.empty() ? dtDouble : dtBCD;
    if (word != "FLOAT" && args.empty()) t.precision = 53;
  } else if (word == "DECIMAL" || word == "DEC" || word == "NUMERIC" || word == "FIXED") {
    auto [p, s] = two(10, 0);
    // Scale 0 first tries an integer type: signed DECIMAL(10,0) has more than 9 digits, so it
    // becomes dtInt64, while DECIMAL(20,0) gives dtUnknown and stays BCD. A negative precision
    // counts as 0 digits.
    TQKDataType it = s == 0 ? QKMySQLDecimalIntType(uint32_t(std::max(p, 0)), u) : dtUnknown;
    if (it != dtUnknown) {
      t.dataType = it;
    } else {
      t.precision = p;
      t.scale = s;
      // BCD wider than maxBcdPrecision or maxBcdScale becomes dtFmtBCD.
      t.dataType = p > maxBcdPrecision || s > maxBcdScale ? dtFmtBCD : dtBCD;
    }
  } else if (word == "DATE") {
    t.dataType = dtDate;
  } else if (word == "DATETIME") {
    t.dataType = dtDateTime;
    // The argument is the number of fractional-second digits, 0 when absent; TIMESTAMP and TIME
    // read it the same way.
    t.scale = IntArg(args, 0);
  } else if (word == "TIMESTAMP") {
    t.dataType = dtDateTimeStamp;
    t.scale = IntArg(args, 0);
    // TIMESTAMP columns are marked as row versions.
    t.attributes.Include(caRowVersion);
  } else if (word == "TIME") {
    t.dataType = dtTime;
    t.scale = IntArg(args, 0);
  } else if (word == "YEAR") {
    t.dataType = dtUInt16;
  } else if (word == "CHAR") {
    // CHAR without a length has length 1, and VARCHAR without one has 255; BINARY and VARBINARY
    // use the same defaults.
    t.length = IntArg(args, 1);
    t.dataType = dtAnsiString;
    t.attributes.Include(caFixedLen);
  } else if (word == "VARCHAR") {
    t.length = IntArg(args, 255);
    t.dataType = dtAnsiString;
  } else if (word == "BINARY") {
    t.length = IntArg(args, 1);
    t.dataType = dtByteString;
    t.attributes.Include(caFixedLen);
  } else if (word == "VARBINARY") {
    t.length = IntArg(args, 255);
    t.dataType = dtByteString;
  } else if (word == "TINYBLOB") {
    // TINYBLOB and TINYTEXT remain ordinary 255-byte strings rather than blobs, and stay
    // searchable.
    t.dataType = dtByteString;
    t.length = 255;
  } else if (word == "TINYTEXT") {
    t.dataType = dtAnsiString;
    t.length = 255;
  } else if (word == "BLOB" || word == "MEDIUMBLOB" || word == "LONGBLOB") {
    blob(dtBlob);
  } else if (word == "TEXT" || word == "MEDIUMTEXT" || word == "LONGTEXT" || word == "JSON") {
    blob(dtMemo);
  }
  // An unrecognized word leaves dtUnknown and caSearchable, with only isUnsigned taken from the
  // suffix.
  return t;
}

}  // namespace qk
