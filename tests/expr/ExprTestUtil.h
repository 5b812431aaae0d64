// Shared fixture of the expression tests: a source with a few typed columns
// and helpers that prepare and evaluate a text against its current row.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "expr/ExprTestSource.h"
#include "expr/nzQKStanExpr.h"
#include "stan/nzQKStanDate.h"

namespace qktest {

using namespace qk;

// Columns: 0 Name, 1 Price, 2 Qty, 3 OrderDate, 4 Active, 5 Notes (memo),
// 6 WName (wide), 7 Amount (BCD), 8 "Order Date" (date), 9 Big (int64),
// 10 Calc (double), 11 Pic (blob), 12 Label (string, for calculated values).
class ExprTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = TQKPtr<TExprTestSource>(new TExprTestSource({{"Name", dtAnsiString},
                                                      {"Price", dtDouble},
                                                      {"Qty", dtInt32},
                                                      {"OrderDate", dtDateTime},
                                                      {"Active", dtBoolean},
                                                      {"Notes", dtMemo},
                                                      {"WName", dtWideString},
                                                      {"Amount", dtBCD},
                                                      {"Order Date", dtDate},
                                                      {"Big", dtInt64},
                                                      {"Calc", dtDouble},
                                                      {"Pic", dtBlob},
                                                      {"Label", dtAnsiString}}));
    TQKBcd amount;
    QKBcdFromText("12.50", '.', amount);
    src->AddRow({TQKValue("Alice"), TQKValue(150.0), TQKValue(int32_t(3)),
                 TQKValue::DateTime(QKTimeStampToCalendar(QKMakeTimeStamp(2005, 3, 10, 8, 15))), TQKValue(true),
                 TQKValue("long text"), TQKValue(std::u16string_view(u"Wide\u00e9")), TQKValue(amount),
                 TQKValue::DateTime(QKTimeStampToCalendar(QKMakeTimeStamp(2005, 1, 2))), TQKValue(int64_t(1) << 40),
                 TQKValue::Null(), TQKValue::Bytes("\x01\x02", 2), TQKValue::Null()});
    QKExprSetNowProc(PinnedNow);
  }
  void TearDown() override { QKExprSetNowProc(nullptr); }

  // 2024-05-15 10:30:00, a Wednesday.
  static TQKTimeStamp PinnedNow() { return QKMakeTimeStamp(2024, 5, 15, 10, 30, 0); }

  TQKPtr<IQKStanExpressionEvaluator> Prepare(const std::string& text, TQKParserFlags flags = {pfValue},
                                             TQKExpressionOptions opts = {}, std::string_view field = {}) {
    return QKExprPrepare(src.Get(), text, field, flags, opts);
  }
  TQKValue Eval(const std::string& text, TQKExpressionOptions opts = {}) {
    TQKValue v;
    Prepare(text, {pfValue}, opts)->Evaluate(v);
    return v;
  }
  std::string Str(const std::string& text, TQKExpressionOptions opts = {}) {
    TQKValue v = Eval(text, opts);
    if (v.IsNull()) return "<null>";
    return v.AsString();
  }
  double Num(const std::string& text) { return Eval(text).AsDouble(); }
  bool Cond(const std::string& text, TQKExpressionOptions opts = {}) {
    return Prepare(text, {pfCondition}, opts)->EvaluateCondition();
  }
  // "yyyy-mm-dd hh:nn" of a date/time result.
  std::string When(const std::string& text) {
    TQKValue v = Eval(text);
    if (v.IsNull()) return "<null>";
    TQKFormatSettings fs;
    return QKFormatDateTime("yyyy-mm-dd hh:nn", QKCalendarToTimeStamp(v.AsDateTime()), fs);
  }
  // Catalogue number of the error of preparing (and evaluating) a text; 0 when none.
  int Code(const std::string& text, TQKParserFlags flags = {pfValue}, std::string* message = nullptr) {
    try {
      auto e = Prepare(text, flags);
      TQKValue v;
      e->Evaluate(v);
      return 0;
    } catch (const EQKException& x) {
      if (message) *message = x.Message();
      return x.ErrorCode();
    }
  }

  TQKPtr<TExprTestSource> src;
};

}  // namespace qktest
