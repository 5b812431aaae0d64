// The command preprocessor: a single scan with run copying. Plain characters
// are skipped by a table lookup and copied in runs; only markers, escapes,
// quotes, comments and brackets stop the scan.
#include "phys/nzQKPhysCmdPreprocessor.h"

#include <algorithm>
#include <array>

#include "stan/nzQKStanError.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {

using TErr = TQKPhysSQLError;

constexpr bool IsAsciiLetter(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// Identifier bytes: letters, digits, "_", "#", "$" and every byte of a
// multi-byte UTF-8 character.
constexpr bool IsIdentByte(unsigned char c) noexcept {
  return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '#' || c == '$' || c >= 0x80;
}
constexpr bool IsGuidChar(unsigned char c) noexcept {
  return c == '$' || c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Characters at which the scan stops; all others are copied in runs.
constexpr std::array<bool, 256> MakeSpecial() {
  // The explicit length of 16 is needed because the literal starts with a NUL; a string_view built
  // from the pointer alone would stop there and mark nothing.
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\0\r\n!&'()*,-/:^{}", 16)) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecial();

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "aé" (three bytes) counts
// as two characters.
size_t Utf8Chars(std::string_view s) noexcept {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
// The first `chars` characters of s.
std::string_view Utf8Prefix(std::string_view s, size_t chars) noexcept {
  // Stops at the lead byte of character number chars+1, so the continuation bytes of the last kept
  // character stay in the prefix; a string with fewer characters is returned whole, and chars 0
  // gives an empty prefix.
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == 0) break;
      --chars;
    }
  }
  return s.substr(0, i);
}

// Each close-quote character inside the name is doubled, which is the form ReadName reads back:
// with quotes '"' and '"', a"b becomes "a""b".
void AppendQuoted(std::string& out, std::string_view name, char open, char close) {
  out += open;
  for (char c : name) {
    out += c;
    if (c == close) out += close;
  }
  out += close;
}

}  // namespace

// ---------------------------------------------------------------------------
// Run
// ---------------------------------------------------------------------------
void TQKPhysPreprocessor::Execute() {
  // Outputs are reset first, so a throw later in the run leaves dest_ empty rather than holding
  // the previous run's text.
  dest_.clear();
  kind_ = skOther;
  fromObject_.clear();
  valuesPos_ = 0;
  // Generated text is copied verbatim with no scanning and no input checks; skUnknown is reported
  // as skOther.
  if (Has(piGeneratedText)) {
    dest_.assign(Source);
    kind_ = GeneratedKind == skUnknown ? skOther : GeneratedKind;
    return;
  }
  // Each requested step needs its input collection; ConnMetadata is required for parameters,
  // escapes and SQL parsing.
  bool params = Has(piCreateParams) || Has(piExpandParams);
  if ((Has(piExpandMacros) && !MacroValues) || (Has(piCreateMacros) && !MacrosToFill) || (params && !Params) ||
      ((params || Has(piExpandEscapes) || Has(piParseSQL)) && !ConnMetadata))
    QKPhysSQLThrow(TErr::PreprocessorInputs);
  // An empty source still gets its inputs checked, then leaves dest_ empty and kind_ skOther.
  if (Source.empty()) return;

  // The scan state points into Source, which must therefore stay unchanged until the scan ends.
  st_ = TState{};
  st_.p = Source.data();
  st_.end = Source.data() + Source.size();
  macroDepth_ = 0;
  quoteOpen_ = quoteClose_ = 0;
  hints_ = false;
  maxNameLength_ = 0;
  markerKind_ = pmQuestion;
  if (ConnMetadata) {
    quoteOpen_ = ConnMetadata->NameQuoteOpen();
    quoteClose_ = ConnMetadata->NameQuoteClose();
    // A blank or absent close quote turns quoted names off entirely: with both set to 0, ReadName
    // and Analyze treat no character as a quote.
    if (quoteOpen_ == ' ' || quoteClose_ == ' ' || !quoteClose_) quoteOpen_ = quoteClose_ = 0;
    hints_ = ConnMetadata->CommentHints();
    maxNameLength_ = ConnMetadata->MaxNameLength();
    markerKind_ = ConnMetadata->ParamMarkerKind();
  }
  index_.clear();
  counter_ = 0;
  if (params) {
    // The index pairs each upper-cased parameter name with its position. stable_sort keeps
    // duplicates in parameter order, so FindParam's lower_bound finds the earliest one.
    index_.reserve(size_t(Params->Count()) + 8);
    for (int i = 0; i < Params->Count(); ++i) index_.emplace_back(QKUpperAscii(Params->Items(i).Name), i);
    std::stable_sort(index_.begin(), index_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    counter_ = Params->Count();
  }
  // EndUpdate runs even when the scan throws. An exception from EndUpdate is handled inside the
  // destructor, because letting it escape during unwinding would terminate the program.
  struct TMacroUpdate {
    TQKMacros* m;
    explicit TMacroUpdate(TQKMacros* x) : m(x) { if (m) m->BeginUpdate(); }
    ~TMacroUpdate() {
      try {
        if (m) m->EndUpdate();
      } catch (...) {
        QKHandleException();
      }
    }
  } update(Has(piCreateMacros) ? MacrosToFill : nullptr);

  std::string out;
  // Reserves a quarter more than the source, with a floor of 512 bytes, so typical expansions need
  // no reallocation.
  out.reserve(std::max<size_t>(512, Source.size() + Source.size() / 4));
  // The top-level scan uses stNone, so it stops only at the end of the text or a NUL.
  Scan(out, TStop::stNone, 0);
  if (Has(piParseSQL)) {
    // Unbalanced brackets and braces are only an error when SQL parsing is requested; otherwise
    // the text passes through as scanned.
    if (st_.depth > 0) QKPhysSQLThrow(TErr::CharacterMissed, {")"});
    if (st_.escDepth > 0) QKPhysSQLThrow(TErr::CharacterMissed, {"}"});
  }
  dest_ = std::move(out);
  // Analyze reads dest_, so it must run after the move above.
  if (Has(piExpandMacros) && Has(piExpandEscapes) && Has(piParseSQL)) Analyze();
}

// ---------------------------------------------------------------------------
// Scan
// ---------------------------------------------------------------------------
void TQKPhysPreprocessor::Scan(std::string& out, TStop stop, int argDepth) {
  // Bytes from mark to st_.p are copied unchanged by flush. Every case that rewrites output
  // flushes first and then moves mark past the input it consumed.
  const char* mark = st_.p;
  const bool escapes = Has(piExpandEscapes);
  const bool macros = Has(piCreateMacros) || Has(piExpandMacros);
  // An argument scan may finish inside a hint only if that hint was already open when the scan
  // began.
  const bool hintAtStart = st_.inHint;
  auto flush = [&]() { out.append(mark, size_t(st_.p - mark)); };
  auto endArg = [&]() {
    flush();
    if (st_.inHint && !hintAtStart) QKPhysSQLThrow(TErr::CharacterMissed, {"*/"});
  };
  while (true) {
    while (st_.p < st_.end && !kSpecial[static_cast<unsigned char>(*st_.p)]) ++st_.p;
    if (st_.p >= st_.end) break;
    char c = *st_.p;
    switch (c) {
      case '\0':
        // A NUL ends the text for every scan.
        flush();
        st_.end = st_.p;
        mark = st_.p;
        continue;
      case '\r':
        if (!st_.inBlock) st_.inLine = false;
        // The CR is dropped by flushing before it and moving mark past it; the LF is then copied
        // with the next run.
        if (!st_.inString && Peek(1) == '\n') {  // CR LF becomes LF outside literals
          flush();
          mark = ++st_.p;
          continue;
        }
        ++st_.p;
        continue;
      case '\n':
        if (!st_.inBlock) st_.inLine = false;
        ++st_.p;
        continue;
      case '!':
      case '&':
        // Macro markers are only interpreted when macros are created or expanded; otherwise they
        // are plain text.
        if (macros) {
          flush();
          MacroMarker(out, c);
          mark = st_.p;
        } else {
          ++st_.p;
        }
        continue;
      case '\'':
        // Quotes toggle string state only outside comments. A doubled quote as in 'it''s' toggles
        // twice and stays inside the literal.
        if (!st_.inBlock && !st_.inLine) st_.inString = !st_.inString;
        ++st_.p;
        continue;
      case '(':
        // Only brackets where Outside() holds are counted, so depth ignores parentheses in
        // literals and comments.
        if (Outside()) ++st_.depth;
        ++st_.p;
        continue;
      case ')':
        if (Outside()) {
          // A ")" at the argument's own depth ends the argument without being consumed; argList in
          // Escape consumes it.
          if (stop == TStop::stArg && st_.escDepth > 0 && st_.depth == argDepth) {
            endArg();
            return;
          }
          --st_.depth;
        }
        ++st_.p;
        continue;
      case '*':
        if (Peek(1) == '/' && !st_.inLine && !st_.inString) {
          if (st_.inHint) st_.inHint = false;
          else st_.inBlock = false;
          st_.p += 2;
        } else {
          ++st_.p;
        }
        continue;
      case ',':
        // Commas only separate arguments when argDepth is above 0, which holds for argument lists
        // opened by Escape's argList.
        if (Outside() && stop == TStop::stArg && argDepth > 0 && st_.depth == argDepth) {
          endArg();
          return;
        }
        ++st_.p;
        continue;
      case '-':
        // "--" starts a line comment, which the next CR or LF ends.
        if (Peek(1) == '-' && !st_.inBlock && !st_.inString) {
          st_.inLine = true;
          st_.p += 2;
        } else {
          ++st_.p;
        }
        continue;
      case '/':
        if (Peek(1) == '*' && Outside()) {
          if (hints_ && Peek(2) == '!') {
            st_.inHint = true;
            st_.p += 3;
          } else {
            st_.inBlock = true;
            st_.p += 2;
          }
        } else {
          ++st_.p;
        }
        continue;
      case ':':
        // ParamMarker decides whether the colon starts a marker, a "::", an assignment or plain
        // text.
        if (Outside()) {
          flush();
          ParamMarker(out);
          mark = st_.p;
        } else {
          ++st_.p;
        }
        continue;
      case '^':
        // The caret is dropped; the next character is copied as it is.
        flush();
        mark = ++st_.p;
        if (st_.p < st_.end) ++st_.p;
        continue;
      case '{':
        if (escapes) {
          flush();
          Escape(out);
          mark = st_.p;
        } else {
          ++st_.p;
        }
        continue;
      case '}':
        // The "}" is left unconsumed so that Escape's expect('}') can check and consume it.
        if (escapes && Outside() && st_.escDepth > 0 && stop == TStop::stArg) {
          endArg();
          return;
        }
        ++st_.p;
        continue;
      default:
        ++st_.p;
        continue;
    }
  }
  // Running out of text inside an argument still flushes it. The missing "}" is then reported by
  // Escape's expect.
  if (stop == TStop::stArg) endArg();
  else flush();
}

// Reads at st_.p. A quoted name keeps its case and loses its quotes, with a doubled close quote
// kept as one; an unterminated quote runs to the end without error. An unquoted name is the run of
// identifier bytes, upper-cased for ASCII letters only, and may be empty.
std::string TQKPhysPreprocessor::ReadName(bool allowQuoted, bool& quoted) {
  quoted = false;
  std::string name;
  if (allowQuoted && quoteOpen_ && Peek() == quoteOpen_) {
    quoted = true;
    ++st_.p;
    const char* s = st_.p;
    while (st_.p < st_.end && *st_.p != '\0') {
      if (*st_.p == quoteClose_) {
        if (Peek(1) == quoteClose_) {  // a doubled close quote is part of the name
          name.append(s, size_t(st_.p - s) + 1);
          st_.p += 2;
          s = st_.p;
          continue;
        }
        break;
      }
      ++st_.p;
    }
    name.append(s, size_t(st_.p - s));
    if (st_.p < st_.end && *st_.p == quoteClose_) ++st_.p;
  } else {
    const char* s = st_.p;
    while (st_.p < st_.end && IsIdentByte(static_cast<unsigned char>(*st_.p))) ++st_.p;
    name.assign(s, size_t(st_.p - s));
    for (char& ch : name)
      if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
  }
  // The byte count is a cheap first filter, since a string never has more characters than bytes.
  if (name.size() > kMaxNameChars && Utf8Chars(name) > kMaxNameChars)
    QKPhysSQLThrow(TErr::IdentifierTooLong);
  return name;
}

// ---------------------------------------------------------------------------
// Parameter markers
// ---------------------------------------------------------------------------
int TQKPhysPreprocessor::FindParam(const std::string& upper) const {
  // Returns the first entry whose key equals upper, or -1 when no entry matches.
  auto it = std::lower_bound(index_.begin(), index_.end(), upper,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  return it != index_.end() && it->first == upper ? it->second : -1;
}

void TQKPhysPreprocessor::IndexParam(std::string upper, int index) {
  // upper_bound inserts after equal keys. The index stays sorted, and the earlier parameter
  // remains the one FindParam returns.
  auto it = std::upper_bound(index_.begin(), index_.end(), upper,
                             [](const std::string& k, const auto& e) { return k < e.first; });
  index_.emplace(it, std::move(upper), index);
}

void TQKPhysPreprocessor::ParamMarker(std::string& out) {
  // Called with st_.p on the colon.
  char next = Peek(1);
  if (next == ':') {  // "::" is one colon
    out += ':';
    st_.p += 2;
    return;
  }
  if (next == '=') {  // ":=" is an assignment
    out += ":=";
    st_.p += 2;
    return;
  }
  // Without parameter handling the colon is copied, and the name after it is copied by the main
  // scan as plain text.
  if (!Has(piCreateParams) && !Has(piExpandParams)) {
    out += ':';
    ++st_.p;
    return;
  }
  ++st_.p;
  bool quoted;
  std::string name = ReadName(true, quoted);
  // A colon before a non-identifier character, as in ": x", is output as text, and scanning
  // resumes right after it.
  if (name.empty() && !quoted) {  // a colon without a name is no marker
    out += ':';
    return;
  }
  // Unquoted names already come back upper-cased from ReadName; only quoted names need
  // upper-casing for the lookup.
  std::string upper = quoted ? QKUpperAscii(name) : name;
  int idx = FindParam(upper);
  // A parameter is created for positional or numbered markers and for binding by position on every
  // occurrence, but for named markers only when the name is not yet indexed.
  bool create = Has(piCreateParams) &&
                (markerKind_ != pmNamed || Params->BindByPosition || idx < 0);
  std::string marker;
  marker.reserve(name.size() + 3);
  marker += ':';
  // A name the DBMS cannot take is shortened to its first characters, "_"
  // and the parameter number; every marker of that parameter gets the same.
  const bool tooLong = maxNameLength_ >= 1 && Utf8Chars(name) >= size_t(maxNameLength_);
  // Example: maxNameLength_ 10, name CUSTOMER_ID (11 characters), parameter 3: keep = 10 - 1 - 2 =
  // 7, giving CUSTOME_3.
  auto shorten = [&](int n) {
    std::string digits = std::to_string(n);
    long keep = long(maxNameLength_) - long(digits.size()) - 2;
    return std::string(Utf8Prefix(name, size_t(std::max(keep, 0L)))) + "_" + digits;
  };
  if (create) {
    std::string_view markerName = name;
    std::string shortened;
    bool existing;
    if (tooLong) {
      // The number is that of the existing parameter, or the one the parameter about to be added
      // will get.
      shortened = shorten(idx >= 0 ? idx + 1 : Params->Count() + 1);
      markerName = shortened;
      existing = idx >= 0;
    } else {
      // Without shortening, existence is asked of Params by the original name, not of the index.
      existing = Params->FindParam(name) != nullptr;
    }
    if (quoted) AppendQuoted(marker, markerName, quoteOpen_, quoteClose_);
    else marker += markerName;
    if (!existing || markerKind_ != pmNamed || Params->BindByPosition) {
      TQKParam& prm = Params->Add();
      prm.Name = name;
      if (ParamsAsInput) prm.ParamType = ptInput;
      // Position is read after Add, so it is the new parameter's one-based place in the
      // collection.
      if (Params->BindByPosition) prm.Position = Params->Count();
      prm.IsCaseSensitive = quoted;
      // The new parameter is indexed at once, so later markers with the same name find it.
      IndexParam(std::move(upper), Params->Count() - 1);
    }
  } else {
    std::string markerName = tooLong && idx >= 0 ? shorten(idx + 1) : name;
    if (quoted) AppendQuoted(marker, markerName, quoteOpen_, quoteClose_);
    else marker += markerName;
  }
  if (Has(piExpandParams)) {
    switch (markerKind_) {
      // Question-mark and numbered kinds replace the marker; the numbered kind writes the running
      // counter and advances it.
      case pmQuestion: out += '?'; return;
      case pmNumbered: out += std::to_string(counter_++); return;
      case pmNamed: break;
    }
  }
  // Named markers, or any marker when parameters are only created, are written as ":" plus the
  // possibly shortened and quoted name.
  out += marker;
}

// ---------------------------------------------------------------------------
// Macros
// ---------------------------------------------------------------------------
void TQKPhysPreprocessor::MacroMarker(std::string& out, char marker) {
  const char* start = st_.p;
  // Doubling the marker, as in "!!", yields one literal character.
  if (Peek(1) == marker) {  // doubled: one literal character
    out += marker;
    st_.p += 2;
    return;
  }
  ++st_.p;
  bool quoted;
  std::string name = ReadName(true, quoted);
  if (name.empty() && !quoted) {  // a lone "!" or "&" (as in "a != b") is text
    out += marker;
    return;
  }
  TQKMacro* found = nullptr;
  if (Has(piCreateMacros)) {
    found = MacrosToFill->FindMacro(name);
    if (!found) {
      found = &MacrosToFill->Add();
      found->SetName(name);
      // A new macro gets its type from the marker: "!" makes it raw, "&" an identifier.
      found->SetDataType(marker == '!' ? mdRaw : mdIdentifier);
    }
  }
  if (!Has(piExpandMacros)) {
    // Without expansion, the marker and name are copied exactly as written, quotes included.
    out.append(start, size_t(st_.p - start));
    return;
  }
  // A macro found in neither collection expands to nothing: its marker and name vanish from the
  // output.
  TQKMacro* m = (found && MacroValues == MacrosToFill) ? found : MacroValues->FindMacro(name);
  if (m) ExpandMacroText(out, *m);
}

void TQKPhysPreprocessor::ExpandMacroText(std::string& out, const TQKMacro& m) {
  switch (m.DataType()) {
    case mdRaw: {
      std::string t = m.SQL();
      // Raw text is scanned again only if it holds a character that could start a macro, parameter
      // or escape; "ID, NAME" is appended directly.
      if (t.find_first_of("!&:{") != std::string::npos) ExpandRaw(out, t, m.Name());
      else out += t;
      return;
    }
    case mdIdentifier:
    case mdString:
    case mdUnknown:
      // Quoted for the DBMS and final: never scanned again.
      out += m.SQL(ConnMetadata ? ConnMetadata->SQLQuoting() : TQKSQLQuoting{});
      return;
    case mdInteger:
      out += m.SQL();
      return;
    case mdBoolean:
    case mdFloat:
    case mdDate:
    case mdTime:
    case mdDateTime: {
      // The value's escape form "{kw arg}" goes straight to the metadata.
      std::string t = m.SQL();
      // Values not in the "{kw arg}" form, or appearing when escapes are off, are emitted as their
      // SQL text.
      if (!Has(piExpandEscapes) || !ConnMetadata || t.size() < 3 || t.front() != '{') {
        out += t;
        return;
      }
      TQKPhysEscapeData e;
      switch (m.DataType()) {
        case mdBoolean: e.kind = ekBoolean; break;
        case mdFloat: e.kind = ekFloat; break;
        case mdDate: e.kind = ekDate; break;
        case mdTime: e.kind = ekTime; break;
        default: e.kind = ekDateTime; break;
      }
      size_t sp = t.find(' ');
      // The argument runs from after the first space up to, but not including, the last character:
      // "{e 1.5}" gives substr(3, 3) = "1.5". Text with no space gives an empty argument.
      e.args.push_back(sp == std::string::npos ? std::string() : t.substr(sp + 1, t.size() - sp - 2));
      out += ConnMetadata->TranslateEscapeSequence(e);
      return;
    }
  }
}

void TQKPhysPreprocessor::ExpandRaw(std::string& out, const std::string& text, const std::string& name) {
  // The depth limit stops raw macros that expand into themselves from recursing without end.
  if (macroDepth_ >= kMaxMacroDepth) QKPhysSQLThrow(TErr::MacroTooDeep, {name});
  // Scanner state and Instructions are restored when the nested scan ends, even by a throw, so the
  // outer scan resumes exactly where it left off.
  struct TRestore {
    TQKPhysPreprocessor& pp;
    TState st;
    TQKPhysPreprocessorInstructions instr;
    ~TRestore() {
      pp.st_ = st;
      pp.Instructions = instr;
      --pp.macroDepth_;
    }
  } restore{*this, st_, Instructions};
  ++macroDepth_;
  // The macro text gets its own fresh bracket, string and comment state, which does not carry into
  // the outer text.
  st_ = TState{};
  st_.p = text.data();
  st_.end = text.data() + text.size();
  Instructions.Exclude(piParseSQL);
  Scan(out, TStop::stNone, 0);
}

// ---------------------------------------------------------------------------
// Escape sequences
// ---------------------------------------------------------------------------
std::string TQKPhysPreprocessor::ScanArg() {
  std::string a;
  // The argument goes into its own string and ends at the first stop character for the current
  // depth; that character stays unconsumed.
  Scan(a, TStop::stArg, st_.depth);
  return a;
}

void TQKPhysPreprocessor::Escape(std::string& out) {
  const char* start = st_.p;
  // Four or more GUID characters right after "{" mean a literal. The brace, the run and one
  // following character are copied; keywords such as FN or DT fail this test at their second
  // letter.
  const char* q = st_.p + 1;
  while (q < st_.end && IsGuidChar(static_cast<unsigned char>(*q))) ++q;
  if (q - (st_.p + 1) >= 4) {
    // A GUID literal or the like: copied with the character after the run.
    st_.p = q;
    if (st_.p < st_.end) ++st_.p;
    out.append(start, size_t(st_.p - start));
    return;
  }
  // escDepth lets Scan end arguments at ")", "," or "}" while this escape is open.
  ++st_.escDepth;
  ++st_.p;
  auto skipWs = [this]() {
    // Bytes 1 to 32 count as whitespace; NUL is not skipped.
    while (st_.p < st_.end && static_cast<unsigned char>(*st_.p) >= 1 && static_cast<unsigned char>(*st_.p) <= 32)
      ++st_.p;
  };
  auto expect = [this](char c, const char* text) {
    if (Peek() != c || st_.p >= st_.end) QKPhysSQLThrow(TErr::CharacterMissed, {text});
    ++st_.p;
  };
  auto argList = [&](TQKPhysEscapeData& e) {
    skipWs();
    expect('(', "(");
    // Scan never sees the "(" consumed here, so depth is raised by hand. Arguments then end at a
    // "," or ")" at exactly this depth.
    ++st_.depth;
    while (true) {
      e.args.push_back(ScanArg());
      if (Peek() == ',' && st_.p < st_.end) {
        ++st_.p;
        continue;
      }
      // If an argument stopped at "}" instead, the list ends without ")", and expect('}') below
      // consumes the brace.
      if (Peek() == ')' && st_.p < st_.end) {
        ++st_.p;
        --st_.depth;
      }
      break;
    }
    skipWs();
  };
  skipWs();
  bool quoted;
  // Keywords are read unquoted and upper-cased, so "{fn" and "{FN" both match.
  std::string kw = ReadName(false, quoted);
  skipWs();
  TQKPhysEscapeData e;
  if (kw == "E" || kw == "D" || kw == "T" || kw == "DT" || kw == "ID" || kw == "L") {
    e.kind = kw == "E" ? ekFloat : kw == "D" ? ekDate : kw == "T" ? ekTime : kw == "DT" ? ekDateTime
           : kw == "ID" ? ekIdentifier : ekBoolean;
    // Single-argument kinds take everything up to the closing "}" as their one argument.
    e.args.push_back(ScanArg());
  } else if (kw == "IF" || kw == "IIF") {
    e.kind = ekIf;
    argList(e);
    // A trailing empty argument is dropped, so "(a,b,)" yields two arguments.
    if (!e.args.empty() && e.args.back().empty()) e.args.pop_back();
  } else if (kw == "ESCAPE") {
    e.kind = ekLikeEscape;
    skipWs();
    expect('\'', "'");
    // The escape character is the single byte between the quotes; the rest of the escape becomes
    // the second argument.
    char ch = Peek();
    if (st_.p < st_.end) ++st_.p;
    e.args.emplace_back(1, ch);
    expect('\'', "'");
    skipWs();
    e.args.push_back(ScanArg());
  } else if (kw == "FN") {
    e.kind = ekFunction;
    e.functionName = ReadName(false, quoted);
    argList(e);
    // "NOW()" has no arguments, not one empty one.
    if (e.args.size() == 1 && std::all_of(e.args[0].begin(), e.args[0].end(),
                                          [](char c) { return static_cast<unsigned char>(c) <= 32; }))
      e.args.clear();
  } else {
    QKPhysSQLThrow(TErr::UnknownEscape, {kw});
  }
  expect('}', "}");
  // escDepth is only lowered after translation succeeds; any throw abandons the whole run.
  out += ConnMetadata->TranslateEscapeSequence(e);
  --st_.escDepth;
}

// ---------------------------------------------------------------------------
// Analysis of the processed text
// ---------------------------------------------------------------------------
void TQKPhysPreprocessor::Analyze() {
  // Re-scans the processed text with its own comment and string state. It takes the command kind
  // from the first word, the object after the first top-level FROM of a SELECT, and the place of
  // the first VALUES.
  const char* s = dest_.data();
  const size_t n = dest_.size();
  // Reads past the end yield 0, so lookahead needs no separate bounds checks.
  auto at = [&](size_t i) -> unsigned char { return i < n ? static_cast<unsigned char>(s[i]) : 0; };
  bool inBlock = false, inHint = false, inLine = false, inString = false;
  int depth = 0;
  bool first = true, fromDone = false, valuesDone = false;
  auto isSep = [](unsigned char c) { return c <= 32 || c == ','; };
  // Skips a quoted name starting at i (the open quote); returns the index after it.
  auto skipQuoted = [&](size_t i) {
    for (++i; i < n; ++i) {
      if (at(i) == static_cast<unsigned char>(quoteClose_)) {
        // When open and close quotes are the same character, a doubled quote ends the name and the
        // next quote reopens it, with the same result.
        if (at(i + 1) == static_cast<unsigned char>(quoteClose_) && quoteOpen_ != quoteClose_) {
          ++i;
          continue;
        }
        return i + 1;
      }
    }
    return n;
  };
  size_t i = 0;
  while (i < n) {
    unsigned char c = at(i);
    if (inString) {
      if (c == '\'') inString = false;
      ++i;
      continue;
    }
    if (inLine) {
      if (c == '\r' || c == '\n') inLine = false;
      ++i;
      continue;
    }
    if (inBlock) {
      if (c == '*' && at(i + 1) == '/') {
        inBlock = false;
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '\'') {
      inString = true;
      ++i;
      continue;
    }
    if (quoteOpen_ && c == static_cast<unsigned char>(quoteOpen_)) {
      i = skipQuoted(i);
      continue;
    }
    if (c == '(') ++depth;
    else if (c == ')') --depth;
    else if (c == '-' && at(i + 1) == '-') {
      inLine = true;
      i += 2;
      continue;
    } else if (c == '/' && at(i + 1) == '*') {
      // A hint only sets inHint; its contents are analyzed like ordinary SQL.
      if (hints_ && at(i + 2) == '!') inHint = true;
      else inBlock = true;
      i += 2;
      continue;
    } else if (c == '*' && at(i + 1) == '/' && inHint) {
      inHint = false;
      i += 2;
      continue;
    }
    // Words count only at bracket depth 0 and at the start or after a control or space byte, so
    // "x,FROM" or "a.FROM" are not taken as keywords.
    if (IsAsciiLetter(c) && depth == 0 && (i == 0 || at(i - 1) <= 32)) {
      size_t j = i;
      while (j < n && IsAsciiLetter(at(j))) ++j;
      std::string_view word(s + i, j - i);
      // whole rejects a keyword followed by an identifier byte, such as FROMX; the first word
      // needs no such check.
      bool whole = !IsIdentByte(at(j));
      if (first) {
        first = false;
        kind_ = ConnMetadata->GetSQLCommandKind(QKUpperAscii(word));
      } else if (!fromDone && whole && (kind_ == skSelect || kind_ == skSelectForUpdate) &&
                 QKSameTextNoCase(word, "FROM")) {
        fromDone = true;
        size_t k = j;
        while (k < n && (at(k) == ' ' || at(k) == '\t' || at(k) == '\r' || at(k) == '\n')) ++k;
        size_t b = k;
        // A derived table is taken up to its matching parenthesis, skipping literals, and the
        // object text includes the parentheses.
        if (at(k) == '(') {
          int d = 0;
          bool str = false;
          for (; k < n; ++k) {
            unsigned char x = at(k);
            if (str) {
              if (x == '\'') str = false;
            } else if (x == '\'') {
              str = true;
            } else if (x == '(') {
              ++d;
            } else if (x == ')' && --d == 0) {
              ++k;
              break;
            }
          }
        } else {
          // Name parts joined by dots; quoted parts may hold anything.
          while (k < n) {
            if (quoteOpen_ && at(k) == static_cast<unsigned char>(quoteOpen_)) {
              k = skipQuoted(k);
            } else {
              while (k < n && !isSep(at(k)) && at(k) != '.' && at(k) != ';' && at(k) != ')' &&
                     !(quoteOpen_ && at(k) == static_cast<unsigned char>(quoteOpen_)))
                ++k;
            }
            if (at(k) == '.') {
              ++k;
              continue;
            }
            break;
          }
        }
        fromObject_.assign(s + b, k - b);
        // Scanning resumes after the object, so nothing inside it is taken as a keyword.
        i = k;
        continue;
      } else if (!valuesDone && whole && QKSameTextNoCase(word, "VALUES")) {
        valuesDone = true;
        // valuesPos_ is the offset of the V plus one; Execute reset it to 0, which remains when no
        // VALUES is found.
        valuesPos_ = i + 1;
      }
      i = j;
      continue;
    }
    ++i;
  }
}

}  // namespace qk
