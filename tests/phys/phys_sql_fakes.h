// Fakes for the physical layer's SQL tests: a dialect with square-bracket
// quotes and a few escape functions, and a catalog source that counts its
// fetches and can be told to fail half way.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "phys/nzQKPhysConnMeta.h"

namespace qk::test {

// The dialect settings are public fields that the Kind, quote, marker and other overrides return,
// so each test case can change one setting before it runs. By default the fake reports the MSSQL
// kind with square-bracket quotes and question-mark markers.
class TFakeMeta : public TQKPhysConnectionMetadata {
 public:
  explicit TFakeMeta(std::string def = "Fake", TQKPtr<IQKPhysMetaInfoSource> src = nullptr)
      : TQKPhysConnectionMetadata(std::move(def), std::move(src)) {}
  TQKRDBMSKind kind = rkMSSQL;
  char qo = '[', qc = ']';
  TQKPhysParamMarkerKind marker = pmQuestion;
  // The preprocessor tests set this to 0 to lift the limit, and to 30 to force the shortening of
  // long names.
  int32_t maxLen = 128;
  bool hints = false;
  TQKPhysNameParts parts{npCatalog, npSchema, npObject};
  TQKPhysInsertDefaultsKind insertDefaults = idDefaultColumn;
  bool refreshInBatch = false;

  TQKRDBMSKind Kind() const override { return kind; }
  char NameQuoteOpen() const override { return qo; }
  char NameQuoteClose() const override { return qc; }
  TQKPhysParamMarkerKind ParamMarkerKind() const override { return marker; }
  int32_t MaxNameLength() const override { return maxLen; }
  bool CommentHints() const override { return hints; }
  TQKPhysNameParts NameParts() const override { return parts; }
  TQKPhysNameParts QuotedCaseSensitiveParts() const override { return {}; }
  TQKPhysInsertDefaultsKind InsertDefaultsKind() const override { return insertDefaults; }
  bool RefreshInBatch() const override { return refreshInBatch; }

 protected:
  std::string BooleanLiteral(const std::string& t) override {
    // Only the first character is checked: "True", "t" and "TRUE" give "1". Anything else,
    // including empty text, gives "0".
    return !t.empty() && (t[0] == 'T' || t[0] == 't') ? "1" : "0";
  }
  // Each literal is a fixed prefix glued to the quoted text, e.g. "{d '2024-01-02'}" becomes
  // DATE'2024-01-02'.
  std::string DateLiteral(const std::string& t) override { return "DATE" + QuoteString(t); }
  std::string TimeLiteral(const std::string& t) override { return "TIME" + QuoteString(t); }
  std::string DateTimeLiteral(const std::string& t) override { return "TS" + QuoteString(t); }
  std::string EscapeFunction(TQKPhysEscapeFunction code, const TQKPhysEscapeData& e) override {
    switch (code) {
      case efCONCAT: {
        std::string r;
        // The arguments are joined with " + " and are not trimmed. In the preprocessor tests,
        // CONCAT(UPPER(a), b) arrives as "UPPER(a)" and " b", which gives "(UPPER(a) +  b)" with
        // two blanks.
        for (const std::string& a : e.args) r += (r.empty() ? "" : " + ") + a;
        return "(" + r + ")";
      }
      case efUCASE: return "UPPER(" + JoinArgs(e) + ")";
      case efCURRENT_TIMESTAMP: return "GETDATE()";
      // A plain std::runtime_error, not an EQKException. The preprocessor tests expect code 332
      // with "broken" appended to its message.
      case efLTRIM: throw std::runtime_error("broken");
      // Any other function renders as "F", then the enum's integer value, then the joined
      // arguments, so a test can see which code arrived.
      default: return "F" + std::to_string(int(code)) + "(" + JoinArgs(e) + ")";
    }
  }
};

// Catalog source: rows come from `fill`; `fail` makes a fetch throw after
// it appended its rows.
class TFakeSource : public TQKComObject, public IQKPhysMetaInfoSource {
 public:
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKPhysMetaInfoSource);
    return TQKComObject::QueryInterface(iid);
  }
  // The count and the request copy are taken before fill runs, and the throw comes after it. A
  // failing fetch is therefore still counted, and its rows are already in the table.
  void FetchMetaInfo(const TQKPhysMetaInfoRequest& r, TQKDatSTable& into) override {
    ++fetches;
    last = r;
    if (fill) fill(r, into);
    if (fail) throw std::runtime_error("catalog fetch failed");
  }
  // Fills only an empty schema. A schema that was given explicitly is left alone.
  void CompleteNameDefaults(TQKPhysParsedName& n) override {
    if (n.schema.empty()) n.schema = defaultSchema;
  }
  int fetches = 0;
  bool fail = false;
  std::string defaultSchema;
  TQKPhysMetaInfoRequest last;
  std::function<void(const TQKPhysMetaInfoRequest&, TQKDatSTable&)> fill;
};

}  // namespace qk::test
