// The expression parser: lexer, recursive descent, typing and scope rules and
// the relative date phrases.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "expr/nzQKStanExprPriv.h"
#include "stan/nzQKStanFactory.h"

namespace qk {
namespace exprimpl {

namespace {

// Token kinds produced by Next. Their order is relied on: tkEQ..tkLT index the ops table in
// ParsePredicate, tkFirst..tkThis is the modifier range tested by IsDateModifier, and
// tkDay..tkYear index the DateItem array through unit - tkDay.
enum Tok : uint8_t {
  tkEnd, tkName, tkQName, tkLiteral, tkLParen, tkRParen, tkEQ, tkNE, tkGE, tkLE, tkGT, tkLT,
  tkConcat, tkPlus, tkMinus, tkMul, tkDiv, tkComma, tkLike, tkIsNull, tkIsNotNull, tkIn, tkNotIn,
  tkAny, tkSome, tkAll, tkNotLike, tkBetween, tkNotBetween, tkFirst, tkLast, tkNext, tkPrior,
  tkThis, tkDay, tkMonth, tkQuarter, tkYear, tkOf, tkNodeRef, tkNull
};

// The type classes are tested as ranges of the numeric values of TQKDataType, so they depend on
// the enum's declared order. A type inserted inside a range would change class with it.
bool IsNumericType(TQKDataType t) { return int(t) >= 2 && int(t) <= 13; }
bool IsDateType(TQKDataType t) { return int(t) >= 14 && int(t) <= 17; }
bool IsStringType(TQKDataType t) { return int(t) >= 18 && int(t) <= 19; }
bool IsLobType(TQKDataType t) {
  return t == dtByteString || t == dtBlob || t == dtMemo || t == dtHBlob || t == dtHMemo || t == dtHBFile;
}
// Bytes from 0xC0 up may start a name and bytes from 0x80 up may continue one, so non-ASCII
// characters pass through as name characters without being decoded. A digit cannot start a name,
// and '.' may appear inside one.
bool IsNameStart(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0xC0; }
bool IsNameChar(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '#' || c == '$' || c == '.' || c >= 0x80;
}
// Upper-cases ASCII letters only; every other byte is kept, so keyword and function matching
// ignore case only for ASCII.
std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return r;
}
// Depends on the Tok order FIRST, LAST, NEXT, PRIOR, THIS; IsDateUnit likewise depends on DAY,
// MONTH, QUARTER, YEAR.
bool IsDateModifier(Tok t) { return t >= tkFirst && t <= tkThis; }
bool IsDateUnit(Tok t) { return t >= tkDay && t <= tkYear; }

// Modifier of one unit of a relative date phrase.
enum DateMod : uint8_t { dmNone, dmFirst, dmLast, dmNext, dmPrior, dmThis, dmNumber };
// One slot per unit in ParseDatePhrase. mod stays dmNone when the phrase does not name that unit.
// In "FIRST DAY OF NEXT MONTH" the day slot gets dmFirst with nextUnit tkMonth, which lets
// BuildDateText tell a day of the month from a day of the quarter or year.
struct DateItem {
  DateMod mod = dmNone;
  int ref = -1;          // node reference of a number modifier
  Tok nextUnit = tkEnd;  // the unit that follows in the phrase
};

// Parses one text into nodes owned by e_. Next loads the current token into tok_, tokText_,
// upper_, number_ and the isString_/isNumber_ flags, and the recursive-descent methods read them.
// Each node gets its type, scope and depth as it is built, so type and scope errors are raised
// during parsing rather than at evaluation.
class TParser {
 public:
  // refs is non-null only for the sub-parser of a date phrase, where it enables "@@N" tokens that
  // stand for nodes the outer parser already built; dateWordsOff is then true so DAY, MONTH,
  // QUARTER and YEAR are read as function names.
  TParser(TQKExpression& e, IQKStanExpressionDataSource* ds, std::string_view text, TQKParserFlags flags,
          std::string_view fieldName, bool dateWordsOff, std::vector<TNode*>* refs)
      : e_(e), ds_(ds), text_(text), flags_(flags), field_(fieldName), dateOff_(dateWordsOff), refs_(refs) {}

  // Next must run once to load the first token. Any token left after the top expression, such as a
  // stray ")", raises ecExprUnexpectedEnd.
  TNode* ParseAll() {
    Next();
    TNode* n = ParseExpression();
    if (tok_ != tkEnd) QKExprThrow(ecExprUnexpectedEnd);
    return n;
  }

  TNode* MakeColumnNode(std::string_view name, bool bindToField);
  void TypeAssignedValue(TNode* col, TNode* value);

 private:
  // -- lexer ---------------------------------------------------------------
  void SkipBlanks() {
    while (pos_ < text_.size() && uint8_t(text_[pos_]) <= ' ') ++pos_;
  }
  // Looks at the next non-blank character without moving pos_. It separates "MONTH(" calls from
  // date words and "UPPER(" calls from comparison words, and ParseFunction uses it to see whether
  // an argument list follows.
  char PeekNonBlank() {
    size_t p = pos_;
    while (p < text_.size() && uint8_t(text_[p]) <= ' ') ++p;
    return p < text_.size() ? text_[p] : '\0';
  }
  // Skips blanks from p, reads one word and leaves p behind it, returning it upper-cased. If no
  // name starts there the result is empty and p has moved past the blanks only. The caller commits
  // to the lookahead by copying p into pos_.
  std::string ReadWordAhead(size_t& p) {
    while (p < text_.size() && uint8_t(text_[p]) <= ' ') ++p;
    size_t s = p;
    if (p < text_.size() && IsNameStart(uint8_t(text_[p])))
      while (p < text_.size() && IsNameChar(uint8_t(text_[p]))) ++p;
    return Upper(text_.substr(s, p - s));
  }
  [[noreturn]] void BadChar(size_t at) { QKExprThrow(ecExprInvalidCharacter, {TQKFmtArg(text_.substr(at))}); }

  // Decides whether '+' or '-' is a binary operator or the sign of a number. After a word, quoted
  // name, literal, ")" or node reference it is binary, so "A-1" is A minus 1. After "=" or at the
  // start it is a sign, so "= -1" yields the literal -1. A plain word counts as an operand unless
  // it was AND, so in "BETWEEN 1 AND -5" the -5 is a signed literal.
  bool PrevEndsOperand() const {
    switch (prevTok_) {
      case tkName: return prevUpper_ != "AND";
      case tkQName: case tkLiteral: case tkRParen: case tkNodeRef: return true;
      default: return false;
    }
  }

  void Next() {
    prevTok_ = tok_;
    prevUpper_ = upper_;
    // Blanks and comments ("/* ... */", "-- ..." up to the end of the line).
    for (;;) {
      SkipBlanks();
      if (pos_ + 1 < text_.size() && text_[pos_] == '/' && text_[pos_ + 1] == '*') {
        size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) BadChar(pos_);
        pos_ = end + 2;
      } else if (pos_ + 1 < text_.size() && text_[pos_] == '-' && text_[pos_ + 1] == '-') {
        size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else {
        break;
      }
    }
    start_ = pos_;
    isString_ = isNumber_ = false;
    tokText_.clear();
    upper_.clear();
    if (pos_ >= text_.size()) { tok_ = tkEnd; return; }
    char c = text_[pos_];
    auto one = [&](Tok t) { tok_ = t; tokText_.assign(1, c); ++pos_; };
    switch (c) {
      // "!=" and "^=" both become tkNE with the text "<>"; a lone '!' or '^' is an invalid
      // character, and BadChar never returns, so control does not fall into the next case.
      case '!':
      case '^':
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '=') { tok_ = tkNE; tokText_ = "<>"; pos_ += 2; return; }
        BadChar(pos_);
      // A quoted or bracketed name runs to the first closing character and has no escape, so it
      // cannot contain that character. ClassifyWord is not called, so a quoted name is never a
      // keyword, function or comparison word and always becomes a column.
      case '"':
      case '[': {
        char close = c == '"' ? '"' : ']';
        size_t end = text_.find(close, pos_ + 1);
        if (end == std::string_view::npos) QKExprThrow(ecExprNameNotTerminated);
        tok_ = tkQName;
        tokText_.assign(text_.substr(pos_ + 1, end - pos_ - 1));
        upper_ = Upper(tokText_);
        pos_ = end + 1;
        return;
      }
      // Each pass appends the text up to the next quote. A doubled quote adds one quote and
      // continues, so 'it''s' yields it's. A single quote ends the literal. A missing end quote
      // raises ecExprStringNotTerminated.
      case '\'': {
        // The whole literal is kept, however long.
        std::string s;
        size_t p = pos_ + 1;
        for (;;) {
          size_t q = text_.find('\'', p);
          if (q == std::string_view::npos) QKExprThrow(ecExprStringNotTerminated);
          s.append(text_.substr(p, q - p));
          if (q + 1 < text_.size() && text_[q + 1] == '\'') { s += '\''; p = q + 2; continue; }
          pos_ = q + 1;
          break;
        }
        tok_ = tkLiteral;
        isString_ = true;
        tokText_ = std::move(s);
        return;
      }
      case '(': one(tkLParen); return;
      case ')': one(tkRParen); return;
      case '*': one(tkMul); return;
      case ',': one(tkComma); return;
      case '/': one(tkDiv); return;
      case '=': one(tkEQ); return;
      // '<' followed by '=' or '>' forms a two-character token; otherwise it is a plain less-than.
      case '<':
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '=') { tok_ = tkLE; tokText_ = "<="; pos_ += 2; return; }
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') { tok_ = tkNE; tokText_ = "<>"; pos_ += 2; return; }
        one(tkLT);
        return;
      case '>':
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '=') { tok_ = tkGE; tokText_ = ">="; pos_ += 2; return; }
        one(tkGT);
        return;
      case '|':
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '|') { tok_ = tkConcat; tokText_ = "||"; pos_ += 2; return; }
        BadChar(pos_);
      // "@@N" is accepted only when refs_ is set, and N must index refs_. With two refs, "@@1"
      // gives refIndex_ 1, while "@@2" or "@@" with no digits is an invalid character. The token
      // text keeps "@@1" for messages.
      case '@': {
        if (!(pos_ + 1 < text_.size() && text_[pos_ + 1] == '@') || !refs_) BadChar(pos_);
        size_t p = pos_ + 2, s = p;
        while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') ++p;
        int idx = -1;
        auto r = std::from_chars(text_.data() + s, text_.data() + p, idx);
        if (r.ec != std::errc() || idx < 0 || size_t(idx) >= refs_->size()) BadChar(pos_);
        tok_ = tkNodeRef;
        refIndex_ = idx;
        tokText_.assign(text_.substr(pos_, p - pos_));
        pos_ = p;
        return;
      }
      default: break;
    }
    // A number is an optional sign (used only when PrevEndsOperand is false), then digits and
    // dots. "5." is read as 5, ".5" as 0.5 and "-.5" as -0.5. "1.2.3" fails the whole-string
    // check, and a sign with no digits, as in "-X", leaves digits empty. Both are invalid
    // characters, so a sign can prefix only a numeric literal. No exponent is read: "1E3" lexes as
    // 1 followed by the word E3.
    if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
      if ((c == '+' || c == '-') && PrevEndsOperand()) { one(c == '+' ? tkPlus : tkMinus); return; }
      size_t p = pos_;
      bool neg = false;
      if (text_[p] == '+' || text_[p] == '-') { neg = text_[p] == '-'; ++p; }
      size_t s = p;
      while (p < text_.size() && ((text_[p] >= '0' && text_[p] <= '9') || text_[p] == '.')) ++p;
      double v = 0;
      std::string_view digits = text_.substr(s, p - s);
      bool ok = !digits.empty() && digits != ".";
      if (ok) {
        // "5." and ".5" are numbers too.
        std::string d(digits);
        if (d.back() == '.') d.pop_back();
        if (d.front() == '.') d.insert(d.begin(), '0');
        auto r = std::from_chars(d.data(), d.data() + d.size(), v);
        ok = r.ec == std::errc() && r.ptr == d.data() + d.size();
      }
      if (!ok) BadChar(pos_);
      tok_ = tkLiteral;
      isNumber_ = true;
      number_ = neg ? -v : v;
      tokText_.assign(text_.substr(pos_, p - pos_));
      pos_ = p;
      return;
    }
    // Any other character must start a name; the word is then classified.
    if (!IsNameStart(uint8_t(c))) BadChar(pos_);
    size_t p = pos_;
    while (p < text_.size() && IsNameChar(uint8_t(text_[p]))) ++p;
    tokText_.assign(text_.substr(pos_, p - pos_));
    upper_ = Upper(tokText_);
    pos_ = p;
    tok_ = tkName;
    ClassifyWord();
  }

  // Turns some words into keyword tokens. The rest stay tkName and are matched later by IsWord
  // (AND, OR, NOT, ESCAPE) or by ParsePrimary (functions, TRUE, FALSE, columns). After NOT, a
  // following IN, LIKE or BETWEEN is consumed into one token; otherwise NOT stays a word for
  // ParseNegation.
  void ClassifyWord() {
    const std::string& u = upper_;
    if (u == "NOT") {
      size_t p = pos_;
      std::string w = ReadWordAhead(p);
      if (w == "IN") { tok_ = tkNotIn; pos_ = p; }
      else if (w == "LIKE") { tok_ = tkNotLike; pos_ = p; }
      else if (w == "BETWEEN") { tok_ = tkNotBetween; pos_ = p; }
      return;
    }
    if (u == "LIKE") { tok_ = tkLike; return; }
    if (u == "IN") { tok_ = tkIn; return; }
    if (u == "ANY") { tok_ = tkAny; return; }
    if (u == "SOME") { tok_ = tkSome; return; }
    if (u == "ALL") { tok_ = tkAll; return; }
    if (u == "BETWEEN") { tok_ = tkBetween; return; }
    if (u == "FIRST") { tok_ = tkFirst; return; }
    if (u == "LAST") { tok_ = tkLast; return; }
    // PREVIOS, FOLLOWS and CURREDE are accepted as the same tokens as PRIOR, NEXT and THIS.
    if (u == "PRIOR" || u == "PREVIOS") { tok_ = tkPrior; return; }
    if (u == "NEXT" || u == "FOLLOWS") { tok_ = tkNext; return; }
    if (u == "THIS" || u == "CURREDE") { tok_ = tkThis; return; }
    // Unit words and OF are keywords only when date words are on and no "(" follows. "MONTH(X)"
    // therefore stays a call, while "FIRST DAY OF MONTH" lexes as tkFirst, tkDay, tkOf, tkMonth.
    if (!dateOff_ && PeekNonBlank() != '(') {
      // DAY(...), MONTH(...), QUARTER(...) and YEAR(...) stay function names.
      if (u == "DAY") { tok_ = tkDay; return; }
      if (u == "MONTH") { tok_ = tkMonth; return; }
      if (u == "QUARTER") { tok_ = tkQuarter; return; }
      if (u == "YEAR") { tok_ = tkYear; return; }
      if (u == "OF") { tok_ = tkOf; return; }
    }
    if (u == "NULL") { tok_ = tkNull; return; }
    // "IS NULL" and "IS NOT NULL" consume the lookahead words. Otherwise IS must be followed by a
    // comparison word, as in "IS EQUAL" or "IS GREATER THAN". pos_ and upper_ are first moved onto
    // that word because ComparisonWord expects its word already consumed. "IS NOT" followed by
    // anything other than NULL fails with ecExprInvalidKeyword.
    if (u == "IS") {
      size_t p = pos_;
      std::string w = ReadWordAhead(p);
      if (w == "NULL") { tok_ = tkIsNull; pos_ = p; tokText_ = "IS NULL"; return; }
      if (w == "NOT") {
        std::string w2 = ReadWordAhead(p);
        if (w2 == "NULL") { tok_ = tkIsNotNull; pos_ = p; tokText_ = "IS NOT NULL"; return; }
        QKExprThrow(ecExprInvalidKeyword);
      }
      pos_ = p;
      upper_ = w;
      if (ComparisonWord()) return;
      QKExprThrow(ecExprInvalidKeyword);
    }
    // Words that match nothing above may still be comparison words; if ComparisonWord returns
    // false the token stays a plain tkName.
    ComparisonWord();
  }

  // EQUAL / SAME, and GREATER / LESS / UPPER / LOWER THAN [OR EQUAL|SAME].
  // The word in upper_ has been consumed; pos_ is just behind it.
  bool ComparisonWord() {
    // GREATER and LESS always start a comparison and must be followed by THAN. UPPER and LOWER
    // start one only when no "(" follows, so UPPER(X) stays a call. After THAN, an OR must be
    // followed by EQUAL or SAME. Any other word makes p return to afterThan so that word is lexed
    // normally. "A LESS THAN OR EQUAL 5" gives tkLE, and "A GREATER THAN 5" gives tkGT.
    const std::string u = upper_;
    if (u == "EQUAL" || u == "SAME") {
      tok_ = tkEQ;
      tokText_ = "=";
      return true;
    }
    bool gt = u == "GREATER", lt = u == "LESS";
    if ((u == "UPPER" || u == "LOWER") && PeekNonBlank() != '(') {
      gt = u == "UPPER";
      lt = !gt;
    }
    if (!gt && !lt) return false;
    size_t p = pos_;
    if (ReadWordAhead(p) != "THAN") QKExprThrow(ecExprInvalidKeyword);
    size_t afterThan = p;
    bool orEq = false;
    if (ReadWordAhead(p) == "OR") {
      std::string w3 = ReadWordAhead(p);
      if (w3 != "EQUAL" && w3 != "SAME") QKExprThrow(ecExprInvalidKeyword);
      orEq = true;
    } else {
      p = afterThan;
    }
    pos_ = p;
    tok_ = gt ? (orEq ? tkGE : tkGT) : (orEq ? tkLE : tkLT);
    tokText_ = gt ? (orEq ? ">=" : ">") : (orEq ? "<=" : "<");
    return true;
  }

  std::string TokenForMessage() const {
    if (tok_ == tkEnd) return "<nothing>";
    return "'" + tokText_ + "'";
  }
  // Matches only unclassified words, so keywords turned into tokens and quoted names never match.
  bool IsWord(const char* w) const { return tok_ == tkName && upper_ == w; }

  // -- grammar -------------------------------------------------------------
  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& x) : d(x) {
      if (++d > QK_EXPR_MAX_DEPTH) QKExprThrow(ecExprUnexpectedEnd);
    }
    ~DepthGuard() { --d; }
  };

  // Precedence from loosest: OR, AND, NOT, predicate, sum (+ - ||), product (* /), primary. "A OR
  // B OR C" becomes one opOr node with three args, not nested binary nodes; its left and right
  // stay null.
  TNode* ParseExpression() {
    DepthGuard g(depth_);
    TNode* left = ParseConjunction();
    if (!IsWord("OR")) return left;
    TNode* n = NewOper(opOr, nullptr, nullptr, dtBoolean);
    n->args.push_back(left);
    while (IsWord("OR")) {
      Next();
      n->args.push_back(ParseConjunction());
    }
    FinishChain(n);
    return n;
  }
  TNode* ParseConjunction() {
    TNode* left = ParseNegation();
    if (!IsWord("AND")) return left;
    TNode* n = NewOper(opAnd, nullptr, nullptr, dtBoolean);
    n->args.push_back(left);
    while (IsWord("AND")) {
      Next();
      n->args.push_back(ParseNegation());
    }
    FinishChain(n);
    return n;
  }
  // Scope combines all args and depth is the deepest arg plus one: args of depth 1, 3 and 2 give
  // the chain depth 4.
  void FinishChain(TNode* n) {
    uint8_t sc = scConst;
    int depth = 0;
    for (TNode* a : n->args) {
      sc = CombineScope(sc, a->scope);
      depth = std::max(depth, a->depth);
    }
    n->scope = sc;
    SetDepth(n, depth + 1);
  }
  // NOT applies to a single predicate, so "NOT A = 1 OR B = 2" means (NOT A = 1) OR B = 2; to
  // negate a group it must be parenthesised.
  TNode* ParseNegation() {
    if (IsWord("NOT")) {
      Next();
      TNode* operand = ParsePredicate();
      return NewOper(opNot, operand, nullptr, dtBoolean);
    }
    return ParsePredicate();
  }

  // Reads one value and at most one comparison operator. In "A = B = C" the second "=" is left
  // over and ParseAll rejects it.
  TNode* ParsePredicate() {
    TNode* v = ParseValue();
    switch (tok_) {
      case tkEQ: case tkNE: case tkGE: case tkLE: case tkGT: case tkLT: {
        // Indexed by tok_ - tkEQ, so this array must follow the order tkEQ, tkNE, tkGE, tkLE,
        // tkGT, tkLT in Tok.
        static const uint8_t ops[] = {opEQ, opNE, opGE, opLE, opGT, opLT};
        uint8_t op = ops[tok_ - tkEQ];
        Next();
        // The right side may be "ANY (...)", "SOME (...)" or "ALL (...)"; MakeComparison then
        // types each list member against v.
        TNode* r = (tok_ == tkAny || tok_ == tkSome || tok_ == tkAll) ? ParseAnyList() : ParseValue();
        return MakeComparison(op, v, r);
      }
      case tkLike:
      case tkNotLike: {
        uint8_t op = tok_ == tkLike ? opLike : opNotLike;
        Next();
        TNode* pat = ParseValue();
        TNode* esc = nullptr;
        // ESCAPE is a plain word. Its value becomes a third entry in args, beside the left and
        // right that NewOper set, and adds to the node's scope and depth.
        if (IsWord("ESCAPE")) {
          Next();
          esc = ParseValue();
        }
        TNode* n = MakeComparison(op, v, pat);
        if (esc) {
          n->args.push_back(esc);
          n->scope = CombineScope(n->scope, esc->scope);
          SetDepth(n, std::max(n->depth, esc->depth + 1));
        }
        return n;
      }
      case tkIsNull:
      case tkIsNotNull: {
        uint8_t op = tok_ == tkIsNull ? opIsNull : opIsNotNull;
        Next();
        return NewOper(op, v, nullptr, dtBoolean);
      }
      // The tested value is the node's left and the list goes into args. List members are
      // converted only when the tested value is a date type, e.g. a string constant in the list
      // becomes a date constant.
      case tkIn:
      case tkNotIn: {
        uint8_t op = tok_ == tkIn ? opIn : opNotIn;
        Next();
        TNode* n = NewOper(op, v, nullptr, dtBoolean);
        ParseList(n->args);
        for (TNode*& el : n->args) {
          if (IsDateType(v->type)) TakeType(el, v->type);
          n->scope = CombineScope(n->scope, el->scope);
          SetDepth(n, std::max(n->depth, el->depth + 1));
        }
        return n;
      }
      // The AND of BETWEEN is consumed here. In "X BETWEEN 1 AND 5 AND Y = 2" the bounds are read
      // first and the second AND starts a conjunction. The bounds are stored in args as low then
      // high, a LOB on either side is rejected, and each bound is coerced against v.
      case tkBetween:
      case tkNotBetween: {
        uint8_t op = tok_ == tkBetween ? opBetween : opNotBetween;
        Next();
        TNode* lo = ParseValue();
        if (!IsWord("AND")) QKExprThrow(ecExprExpected, {TQKFmtArg("AND")});
        Next();
        TNode* hi = ParseValue();
        TNode* n = NewOper(op, v, nullptr, dtBoolean);
        for (TNode* b : {lo, hi}) {
          if (IsLobType(v->type) || IsLobType(b->type)) QKExprThrow(ecExprTypeMismatch);
          CoerceOperands(v, b);
          n->args.push_back(b);
          n->scope = CombineScope(n->scope, b->scope);
          SetDepth(n, std::max(n->depth, b->depth + 1));
        }
        return n;
      }
      default:
        return v;
    }
  }

  // "(" expression { "," expression } ")"
  void ParseList(std::vector<TNode*>& out) {
    if (tok_ != tkLParen) QKExprThrow(ecExprOpenParenExpected, {TQKFmtArg(TokenForMessage())});
    Next();
    if (tok_ == tkRParen) QKExprThrow(ecExprEmptyInList);
    for (;;) {
      out.push_back(ParseExpression());
      if (tok_ == tkComma) { Next(); continue; }
      if (tok_ == tkRParen) { Next(); return; }
      if (tok_ == tkEnd) QKExprThrow(ecExprCloseParenExpected, {TQKFmtArg(TokenForMessage())});
      QKExprThrow(ecExprCloseParenOrCommaExpected, {TQKFmtArg(TokenForMessage())});
    }
  }

  // ANY and SOME both give opAny and ALL gives opAll. The node's type stays unknown, because only
  // its members are typed, by MakeComparison.
  TNode* ParseAnyList() {
    uint8_t op = tok_ == tkAll ? opAll : opAny;
    Next();
    TNode* n = NewOper(op, nullptr, nullptr, dtUnknown);
    ParseList(n->args);
    int depth = 0;
    uint8_t sc = scConst;
    for (TNode* a : n->args) {
      sc = CombineScope(sc, a->scope);
      depth = std::max(depth, a->depth);
    }
    n->scope = sc;
    SetDepth(n, depth + 1);
    return n;
  }

  // A value may be a relative date phrase that starts with a modifier ("NEXT MONTH") or with a
  // number followed by a unit ("5 DAY OF THIS MONTH"). In the second case the number is parsed by
  // ParseSum first and handed to ParseDatePhrase.
  TNode* ParseValue() {
    if (IsDateModifier(Tok(tok_))) return ParseDatePhrase(nullptr);
    TNode* v = ParseSum();
    if (IsDateUnit(Tok(tok_))) return ParseDatePhrase(v);
    return v;
  }

  // ANY, SOME and ALL are valid only right after a comparison operator; met where a sum starts,
  // they raise ecExprExpected.
  TNode* ParseSum() {
    if (tok_ == tkAny || tok_ == tkSome || tok_ == tkAll) QKExprThrow(ecExprExpected, {TQKFmtArg(TokenForMessage())});
    TNode* left = ParseProduct();
    while (tok_ == tkPlus || tok_ == tkMinus || tok_ == tkConcat) {
      uint8_t op = tok_ == tkPlus ? opAdd : tok_ == tkMinus ? opSub : opConcat;
      Next();
      TNode* right = ParseProduct();
      left = MakeArith(op, left, right);
    }
    return left;
  }
  TNode* ParseProduct() {
    TNode* left = ParsePrimary();
    while (tok_ == tkMul || tok_ == tkDiv) {
      uint8_t op = tok_ == tkMul ? opMul : opDiv;
      Next();
      TNode* right = ParsePrimary();
      left = MakeArith(op, left, right);
    }
    return left;
  }

  // A word is tried as a function name first, then as TRUE or FALSE, and only then as a column, so
  // a column named like a function must be quoted. A unit word where a value is expected is an
  // error. String literals are typed dtAnsiString and all numbers dtDouble, whatever their written
  // form.
  TNode* ParsePrimary() {
    switch (tok_) {
      case tkName: {
        int fi = QKExprFindFunction(upper_);
        if (fi >= 0) return ParseFunction(fi);
        if (upper_ == "TRUE" || upper_ == "FALSE") {
          TNode* n = e_.NewNode(nkConst);
          e_.SetConst(n, TQKValue(upper_ == "TRUE"));
          n->type = dtBoolean;
          Next();
          return n;
        }
        TNode* n = MakeColumnNode(tokText_, flags_.Has(pfBindToField));
        Next();
        return n;
      }
      case tkDay: case tkMonth: case tkQuarter: case tkYear:
        QKExprThrow(ecExprExpected, {TQKFmtArg(TokenForMessage())});
      case tkQName: {
        TNode* n = MakeColumnNode(tokText_, flags_.Has(pfBindToField));
        Next();
        return n;
      }
      case tkNull: {
        TNode* n = e_.NewNode(nkConst);
        e_.SetConst(n, TQKValue::Null());
        Next();
        return n;
      }
      case tkLiteral: {
        TNode* n = e_.NewNode(nkConst);
        if (isString_) {
          e_.SetConst(n, TQKValue(std::string_view(tokText_)));
          n->type = dtAnsiString;
        } else {
          e_.SetConst(n, TQKValue(number_));
          n->type = dtDouble;
        }
        Next();
        return n;
      }
      case tkLParen: {
        Next();
        TNode* n = ParseExpression();
        if (tok_ != tkRParen) QKExprThrow(ecExprCloseParenExpected, {TQKFmtArg(TokenForMessage())});
        Next();
        return n;
      }
      // Returns the node the outer parser stored in refs, so the same TNode pointer appears in the
      // generated date expression.
      case tkNodeRef: {
        TNode* n = (*refs_)[size_t(refIndex_)];
        Next();
        return n;
      }
      default:
        QKExprThrow(ecExprExpected, {TQKFmtArg(TokenForMessage())});
    }
  }

  // The parenthesis check is made before Next moves past the name. A function written without "(",
  // such as SYSDATE, gets no args, and "COUNT(*)" also gets none. The argument count is checked
  // against minArgs and maxArgs, where a negative maxArgs means no upper bound, and a bad count
  // raises ecExprTypeMismatch. The type comes from the table, else from the argument at typeArg,
  // else double for RAND. Aggregate functions are registered with the expression.
  TNode* ParseFunction(int fi) {
    const TQKFuncDesc& f = QKExprFunctions()[size_t(fi)];
    TNode* n = e_.NewNode(nkFunc);
    n->funcIndex = fi;
    n->name = std::string(f.name);
    bool paren = PeekNonBlank() == '(';
    Next();
    if (paren) {
      DepthGuard g(depth_);
      Next();  // past "("
      if (f.name == "COUNT" && tok_ == tkMul) {
        Next();
        if (tok_ != tkRParen) QKExprThrow(ecExprCloseParenExpected, {TQKFmtArg(TokenForMessage())});
        Next();
      } else if (tok_ == tkRParen) {
        Next();
      } else {
        for (;;) {
          n->args.push_back(ParseExpression());
          if (tok_ == tkComma) { Next(); continue; }
          if (tok_ == tkRParen) { Next(); break; }
          if (tok_ == tkEnd) QKExprThrow(ecExprCloseParenExpected, {TQKFmtArg(TokenForMessage())});
          QKExprThrow(ecExprCloseParenOrCommaExpected, {TQKFmtArg(TokenForMessage())});
        }
      }
    }
    int argc = int(n->args.size());
    if (argc < f.minArgs || (f.maxArgs >= 0 && argc > f.maxArgs)) QKExprThrow(ecExprTypeMismatch);
    // Type and scope.
    if (f.type != dtUnknown) n->type = f.type;
    else if (f.typeArg >= 0 && f.typeArg < argc) n->type = n->args[size_t(f.typeArg)]->type;
    else if (f.name == "RAND") n->type = dtDouble;
    else n->type = dtUnknown;
    if (f.scope != 0) n->scope = f.scope;
    else if (f.scopeArg >= 0 && f.scopeArg < argc) n->scope = n->args[size_t(f.scopeArg)]->scope;
    else n->scope = scConst;
    // RAND with no arguments is given constant scope.
    if (f.name == "RAND" && argc == 0) n->scope = scConst;
    int depth = 0;
    for (TNode* a : n->args) depth = std::max(depth, a->depth);
    SetDepth(n, depth + 1);
    if (f.flags & ffAggregate) e_.AddAggregate(n);
    return n;
  }

  // -- relative date phrases -------------------------------------------------
  DateMod ModOf(Tok t) {
    switch (t) {
      case tkFirst: return dmFirst;
      case tkLast: return dmLast;
      case tkNext: return dmNext;
      case tkPrior: return dmPrior;
      default: return dmThis;
    }
  }

  // Collects the units of a phrase. Each unit is a modifier or a number followed by a unit word,
  // joined by OF or by the next modifier, and no unit may appear twice. The number nodes go into
  // refs and appear in the generated text as "@@i". For "FIRST DAY OF NEXT MONTH" the day slot
  // gets dmFirst with nextUnit tkMonth and the month slot gets dmNext. The resulting text is
  // "FIRST_DAY(ADD_MONTHS(SYSDATE, 1))".
  TNode* ParseDatePhrase(TNode* firstNumber) {
    DateItem items[4];  // day, month, quarter, year
    std::vector<TNode*> refs;
    bool first = true;
    Tok lastUnit = tkEnd;
    for (;;) {
      DateMod mod;
      int ref = -1;
      if (first && firstNumber) {
        mod = dmNumber;
        refs.push_back(firstNumber);
        ref = int(refs.size()) - 1;
      } else if (IsDateModifier(Tok(tok_))) {
        mod = ModOf(Tok(tok_));
        Next();
      } else if (tok_ == tkLiteral && isNumber_) {
        TNode* num = ParsePrimary();
        refs.push_back(num);
        ref = int(refs.size()) - 1;
        mod = dmNumber;
      } else {
        QKExprThrow(ecExprUnexpectedEnd);
      }
      first = false;
      if (!IsDateUnit(Tok(tok_))) QKExprThrow(ecExprUnexpectedEnd);
      Tok unit = Tok(tok_);
      DateItem& it = items[unit - tkDay];
      if (it.mod != dmNone) QKExprThrow(ecExprUnexpectedEnd);
      it.mod = mod;
      it.ref = ref;
      if (lastUnit != tkEnd) items[lastUnit - tkDay].nextUnit = unit;
      lastUnit = unit;
      Next();
      if (tok_ == tkOf) {
        Next();
        continue;
      }
      if (IsDateModifier(Tok(tok_))) continue;
      break;
    }
    // The generated text is parsed by a sub-parser with date words off and refs set. Any error it
    // raises is reported to the caller as ecExprUnexpectedEnd.
    std::string text = BuildDateText(items);
    try {
      TParser sub(e_, ds_, text, flags_, field_, true, &refs);
      // The sub-parser starts from the current recursion count, so the depth limit still counts
      // the outer levels.
      sub.depth_ = depth_;
      return sub.ParseAll();
    } catch (const EQKException&) {
      QKExprThrow(ecExprUnexpectedEnd);
    }
  }

  // Produces "@@" and the index, which the sub-parser's lexer reads back as tkNodeRef.
  static std::string Ref(const DateItem& it) { return "@@" + std::to_string(it.ref); }

  // First / last month of the quarter of p.
  static std::string QuarterFirstMonth(const std::string& p) {
    return "ADD_MONTHS(" + p + ", TRUNC((MONTH(" + p + ") - 1) / 3) * 3 + 1 - MONTH(" + p + "))";
  }
  // Moves p to the last month of its quarter. For month 5, TRUNC(4 / 3 + 1) * 3 - 5 = 2 * 3 - 5 =
  // 1, so the result is month 6.
  static std::string QuarterLastMonth(const std::string& p) {
    return "ADD_MONTHS(" + p + ", TRUNC((MONTH(" + p + ") - 1) / 3 + 1) * 3 - MONTH(" + p + "))";
  }
  // Builds a date from the text dayMonth, a "/" and the year of p; with "31/12" and year Y the
  // literal read is '31/12/Y' in DD/MM/YYYY.
  static std::string YearDay(const std::string& p, const char* dayMonth) {
    // The literal uses the format's own separator "/".
    return std::string("TO_DATE('") + dayMonth + "/' || TO_CHAR(YEAR(" + p + ")), 'DD/MM/YYYY')";
  }

  // Wraps a date expression p unit by unit, from the largest unit to the smallest: year, then
  // quarter, then month, then day, starting from SYSDATE. A numbered year shifts SYSDATE by (N -
  // current year) * 12 months. Units absent from the phrase leave p as it is.
  std::string BuildDateText(const DateItem* items) {
    const DateItem& day = items[0];
    const DateItem& month = items[1];
    const DateItem& quarter = items[2];
    const DateItem& year = items[3];
    std::string p = "SYSDATE";
    switch (year.mod) {
      case dmFirst: p = "ADD_MONTHS(SYSDATE, -24000)"; break;
      case dmLast: p = "ADD_MONTHS(SYSDATE, 24000)"; break;
      case dmNext: p = "ADD_MONTHS(SYSDATE, 12)"; break;
      case dmPrior: p = "ADD_MONTHS(SYSDATE, -12)"; break;
      case dmNumber: p = "ADD_MONTHS(SYSDATE, (" + Ref(year) + " - YEAR(SYSDATE)) * 12)"; break;
      default: break;
    }
    switch (quarter.mod) {
      case dmFirst: p = "ADD_MONTHS(" + p + ", 1 - MONTH(" + p + "))"; break;
      case dmLast: p = "ADD_MONTHS(" + p + ", 12 - MONTH(" + p + "))"; break;
      case dmNext: p = "ADD_MONTHS(" + p + ", 3)"; break;
      case dmPrior: p = "ADD_MONTHS(" + p + ", -3)"; break;
      // Quarter N moves to month N * 3, the last month of that quarter; for N = 2 and month 5 the
      // shift is 6 - 5 = 1.
      case dmNumber: p = "ADD_MONTHS(" + p + ", " + Ref(quarter) + " * 3 - MONTH(" + p + "))"; break;
      default: break;
    }
    // True when the phrase said "... MONTH OF ... QUARTER", so first, last or numbered months
    // count within the quarter and not within the year.
    bool ofQuarter = month.nextUnit == tkQuarter;
    switch (month.mod) {
      case dmFirst: p = ofQuarter ? QuarterFirstMonth(p) : "ADD_MONTHS(" + p + ", 1 - MONTH(" + p + "))"; break;
      case dmLast: p = ofQuarter ? QuarterLastMonth(p) : "ADD_MONTHS(" + p + ", 12 - MONTH(" + p + "))"; break;
      case dmNext: p = "ADD_MONTHS(" + p + ", 1)"; break;
      case dmPrior: p = "ADD_MONTHS(" + p + ", -1)"; break;
      // For "2 MONTH OF THIS QUARTER" in month 5: TRUNC(4 / 3) * 3 + 2 - 5 = 0, so p stays in
      // month 5, the quarter's second month.
      case dmNumber:
        // The N-th month of the quarter is its first month plus N - 1.
        if (ofQuarter)
          p = "ADD_MONTHS(" + p + ", TRUNC((MONTH(" + p + ") - 1) / 3) * 3 + " + Ref(month) + " - MONTH(" + p + "))";
        else
          p = "ADD_MONTHS(" + p + ", " + Ref(month) + " - MONTH(" + p + "))";
        break;
      default: break;
    }
    // The unit written after DAY picks the base. With QUARTER the base is the quarter's first or
    // last month, with YEAR it is a YearDay date, and otherwise it is p's own month. A numbered
    // day N is the first day minus 1 plus N, so N = 10 gives the first day plus 9. NEXT and PRIOR
    // DAY add or subtract 1 from p.
    Tok dayOf = day.nextUnit;
    switch (day.mod) {
      case dmFirst:
        if (dayOf == tkQuarter) p = "FIRST_DAY(" + QuarterFirstMonth(p) + ")";
        else if (dayOf == tkYear) p = YearDay(p, "01/01");
        else p = "FIRST_DAY(" + p + ")";
        break;
      case dmLast:
        if (dayOf == tkQuarter) p = "LAST_DAY(" + QuarterLastMonth(p) + ")";
        else if (dayOf == tkYear) p = YearDay(p, "31/12");
        else p = "LAST_DAY(" + p + ")";
        break;
      case dmNumber:
        if (dayOf == tkQuarter) p = "FIRST_DAY(" + QuarterFirstMonth(p) + ") - 1 + " + Ref(day);
        else if (dayOf == tkYear) p = YearDay(p, "01/01") + " - 1 + " + Ref(day);
        else p = "FIRST_DAY(" + p + ") - 1 + " + Ref(day);
        break;
      case dmNext: p = p + " + 1"; break;
      case dmPrior: p = p + " - 1"; break;
      default: break;
    }
    return p;
  }

  // -- typing ----------------------------------------------------------------
  static uint8_t CombineScope(uint8_t a, uint8_t b) {
    if (a == scUnknown) a = scConst;
    if (b == scUnknown) b = scConst;
    if ((a == scRow && b == scAggregate) || (a == scAggregate && b == scRow)) QKExprThrow(ecExprMixedAggregate);
    if (a == scConst && b == scConst) return scConst;
    if (a == scAggregate || b == scAggregate) return scAggregate;
    return scRow;
  }
  // The node depth limit is checked here, apart from the recursion count kept by DepthGuard.
  static void SetDepth(TNode* n, int d) {
    n->depth = d;
    if (d > QK_EXPR_MAX_DEPTH) QKExprThrow(ecExprUnexpectedEnd);
  }

  // Scope combines both children, and depth is the deeper child's depth plus one. A missing child,
  // as in NOT or IS NULL, is simply skipped.
  TNode* NewOper(uint8_t op, TNode* l, TNode* r, TQKDataType type) {
    TNode* n = e_.NewNode(nkOper);
    n->op = op;
    n->left = l;
    n->right = r;
    n->type = type;
    uint8_t sc = scConst;
    int depth = 0;
    if (l) { sc = CombineScope(sc, l->scope); depth = l->depth; }
    if (r) { sc = CombineScope(sc, r->scope); depth = std::max(depth, r->depth); }
    n->scope = sc;
    SetDepth(n, depth + 1);
    return n;
  }

  // A constant takes the type `t`: its value is converted where that can be
  // done without loss; otherwise only the type changes and evaluation decides.
  void TakeType(TNode* n, TQKDataType t) {
    if (n->kind != nkConst) {
      if (IsStringType(n->type) && IsDateType(t)) n->type = t;
      return;
    }
    if (n->value.IsEmpty()) return;
    TQKValue v = n->value;
    bool ok = true;
    try {
      if (IsNumericType(t)) {
        if (v.IsText()) {
          if (t == dtBCD || t == dtFmtBCD || t == dtCurrency) {
            TQKBcd b;
            std::string s = v.AsString();
            ok = QKBcdFromText(s, '.', b);
            if (ok) v = TQKValue(b);
          } else {
            double d;
            std::string s = v.AsString();
            ok = QKDoubleFromText(s, '.', d);
            if (ok) v = TQKValue(d);
          }
        } else if ((t == dtBCD || t == dtFmtBCD || t == dtCurrency) && v.Kind() == vkDouble) {
          TQKBcd b;
          if (QKBcdFromDouble(v.RawDouble(), b)) v = TQKValue(b);
        }
      } else if (t == dtBoolean) {
        if (v.IsText()) {
          std::string s = Upper(v.AsString());
          if (s == "TRUE") v = TQKValue(true);
          else if (s == "FALSE") v = TQKValue(false);
          else ok = false;
        } else if (v.IsNumeric()) {
          v = TQKValue(v.AsDouble() != 0);
        }
      } else if (IsDateType(t)) {
        if (v.IsText()) {
          std::string tmp;
          TEV sv = QKExprFromValue(v, tmp);
          v = TQKValue::DateTime(QKExprToDate(sv, e_.Settings()));
        }
      } else if (IsStringType(t) || t == dtMemo || t == dtWideMemo) {
        if (!v.IsText()) {
          std::string tmp;
          TEV sv = QKExprFromValue(v, tmp);
          std::string buf;
          v = TQKValue(QKExprToText(sv, buf, e_.Settings()));
        }
      }
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) return;  // evaluation reports the conversion error
    e_.SetConst(n, std::move(v));
    n->type = t;
  }

  // Comparisons, LIKE and BETWEEN bounds: a constant beside a column takes
  // the column's type; a string beside a date/time takes the date/time type.
  void CoerceOperands(TNode* l, TNode* r) {
    if (l->kind == nkColumn && r->kind == nkConst) TakeType(r, l->type);
    else if (r->kind == nkColumn && l->kind == nkConst) TakeType(l, r->type);
    if (IsDateType(l->type) && IsStringType(r->type)) TakeType(r, l->type);
    else if (IsDateType(r->type) && IsStringType(l->type)) TakeType(l, r->type);
  }

  // With ANY or ALL every list member is typed against the left side in turn. LIKE accepts a LOB
  // operand and turns a constant beside it into a string, while the other comparisons reject LOBs
  // with ecExprTypeMismatch.
  TNode* MakeComparison(uint8_t op, TNode* l, TNode* r) {
    bool isLike = op == opLike || op == opNotLike;
    TNode* n = NewOper(op, l, r, dtBoolean);
    std::vector<TNode*> rights;
    if (r->kind == nkOper && (r->op == opAny || r->op == opAll)) rights = r->args;
    else rights.push_back(r);
    for (TNode* x : rights) {
      if (isLike) {
        if (IsLobType(l->type) && x->kind == nkConst) TakeType(x, dtAnsiString);
        else if (IsLobType(x->type) && l->kind == nkConst) TakeType(l, dtAnsiString);
        else CoerceOperands(l, x);
      } else {
        if (IsLobType(l->type) || IsLobType(x->type)) QKExprThrow(ecExprTypeMismatch);
        CoerceOperands(l, x);
      }
    }
    return n;
  }

  // Result types: number with number gives double; string '+' or '||' string gives string; date +
  // number gives date-time; date - number keeps the date's own type; date - date gives double. A
  // string minus a date first converts the string to a date and gives double. A string constant
  // with a number is converted to date-time and the result stays unknown. Any unknown operand
  // defers the check to evaluation, and every other pair raises ecExprTypeMismatch.
  TNode* MakeArith(uint8_t op, TNode* l, TNode* r) {
    TNode* n = NewOper(op, l, r, dtUnknown);
    TQKDataType a = l->type, b = r->type;
    if (IsNumericType(a) && IsNumericType(b)) n->type = dtDouble;
    else if (IsStringType(a) && IsStringType(b) && (op == opAdd || op == opConcat)) n->type = dtAnsiString;
    else if (IsDateType(a) && IsNumericType(b) && op == opAdd) n->type = dtDateTime;
    else if (IsDateType(a) && IsNumericType(b) && op == opSub) n->type = a;
    else if (IsDateType(a) && IsDateType(b) && op == opSub) n->type = dtDouble;
    else if (IsStringType(a) && IsDateType(b) && op == opSub) { TakeType(l, b); n->type = dtDouble; }
    else if (IsStringType(a) && l->kind == nkConst && IsNumericType(b)) { TakeType(l, dtDateTime); n->type = dtUnknown; }
    else if (a == dtUnknown || b == dtUnknown) n->type = dtUnknown;  // decided when evaluated
    else QKExprThrow(ecExprTypeMismatch);
    return n;
  }

  TQKExpression& e_;
  IQKStanExpressionDataSource* ds_;
  // Not owned: the text must outlive the parser. For a date sub-parser it is the local string in
  // ParseDatePhrase, which lives until the sub-parse returns.
  std::string_view text_;
  TQKParserFlags flags_;
  std::string_view field_;
  bool dateOff_;
  std::vector<TNode*>* refs_;
  size_t pos_ = 0;
  size_t start_ = 0;
  Tok tok_ = tkEnd;
  Tok prevTok_ = tkEnd;
  std::string tokText_, upper_, prevUpper_;
  // number_ is meaningful only while isNumber_ is set, and refIndex_ only while tok_ is tkNodeRef.
  double number_ = 0;
  bool isString_ = false, isNumber_ = false;
  int refIndex_ = -1;
  int depth_ = 0;
};

// With bindToField and a field name, the field's index is tried first and the written name only
// when the field is not found. A written name may therefore resolve to the field while the node
// keeps the written name. Without a data source idx stays -1 and ecExprColumnNotFound is raised,
// so the ds_ calls below run only with a data source.
TNode* TParser::MakeColumnNode(std::string_view name, bool bindToField) {
  int32_t idx = -1;
  if (ds_) {
    if (bindToField && !field_.empty()) idx = ds_->VarIndex(field_);
    if (idx < 0) idx = ds_->VarIndex(name);
  }
  if (idx < 0) QKExprThrow(ecExprColumnNotFound, {TQKFmtArg(name)});
  TNode* n = e_.NewNode(nkColumn);
  n->name = std::string(name);
  n->colIndex = idx;
  n->type = ds_->VarType(idx);
  n->scope = scRow;
  return n;
}

// Calculated columns: the value must suit the column's type.
void TParser::TypeAssignedValue(TNode* col, TNode* value) {
  if ((IsDateType(col->type) || col->type == dtBoolean) && IsStringType(value->type)) TakeType(value, col->type);
  bool nullConst = value->kind == nkConst && value->value.IsEmpty();
  if (value->type == dtUnknown || nullConst) return;
  TQKDataType a = col->type, b = value->type;
  bool ok = (IsDateType(a) && IsDateType(b)) || (IsNumericType(a) && IsNumericType(b)) ||
            (IsStringType(a) && IsStringType(b)) || (a == dtBoolean && b == dtBoolean);
  if (!ok) QKExprThrow(ecExprTypeMismatch);
}

}  // namespace

// ---------------------------------------------------------------------------
// The parser object
// ---------------------------------------------------------------------------
class TQKExpressionParser final : public TQKComObject, public IQKStanExpressionParser {
 public:
  // Answers for IQKStanExpressionParser and otherwise defers to the base object.
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanExpressionParser);
    return TQKComObject::QueryInterface(iid);
  }
  std::string ClassName() const override { return "TQKExpressionParser"; }
  TQKPtr<IQKStanExpressionDataSource> GetDataSource() override { return source_; }

  TQKPtr<IQKStanExpressionEvaluator> Prepare(IQKStanExpressionDataSource* source, std::string_view text,
                                             std::string_view fieldName, TQKParserFlags flags,
                                             TQKExpressionOptions options) override {
    // The source is stored before any check, so GetDataSource returns it even when this Prepare
    // call then throws.
    source_ = TQKPtr<IQKStanExpressionDataSource>(source);
    if (text.empty()) QKExprThrow(ecExprEmpty);
    // The expression frees every node it made if anything below fails.
    TQKPtr<TQKExpression> e(new TQKExpression(options, source));
    TParser p(*e, source, text, flags, fieldName, false, nullptr);
    TNode* root = p.ParseAll();
    // With pfAggregate the whole expression must have aggregate scope; without it an aggregate
    // result raises ecExprCannotBeAggregated.
    if (flags.Has(pfAggregate)) {
      if (root->scope != scAggregate) QKExprThrow(ecExprMustBeAggregated);
    } else if (root->scope == scAggregate) {
      QKExprThrow(ecExprCannotBeAggregated);
    }
    // With pfValue and a field name, the root is wrapped in an opAssign node whose left is the
    // value and whose right is the target column, after checking that the value suits that column.
    if (flags.Has(pfValue) && !fieldName.empty()) {
      TNode* col = p.MakeColumnNode(fieldName, false);
      p.TypeAssignedValue(col, root);
      TNode* a = e->NewNode(nkOper);
      a->op = opAssign;
      a->left = root;
      a->right = col;
      a->type = root->type;
      a->scope = root->scope;
      a->depth = root->depth + 1;
      root = a;
    }
    // A plain filter, with neither flag, must be boolean, so "A + 1" alone raises ecExprIncorrect.
    if (!flags.Has(pfAggregate) && !flags.Has(pfValue) && root->type != dtBoolean) QKExprThrow(ecExprIncorrect);
    e->SetRoot(root);
    e->Finish();
    return TQKPtr<IQKStanExpressionEvaluator>(e.Get());
  }

 private:
  TQKPtr<IQKStanExpressionDataSource> source_;
};

}  // namespace exprimpl

// Creates a parser object for each call and hands the whole job to its Prepare.
TQKPtr<IQKStanExpressionEvaluator> QKExprPrepare(IQKStanExpressionDataSource* source, std::string_view text,
                                                 std::string_view fieldName, TQKParserFlags flags,
                                                 TQKExpressionOptions options) {
  TQKPtr<exprimpl::TQKExpressionParser> p(new exprimpl::TQKExpressionParser());
  return p->Prepare(source, text, fieldName, flags, options);
}

namespace {
// Registers the parser class with the factory for multiple instances and builds the function table
// at start-up instead of during a first parse.
void ExprStart() {
  QKRegisterFactory<exprimpl::TQKExpressionParser>(IQKStanExpressionParser::IID, "TQKExpressionParser",
                                                   fiMultiInstance);
  (void)exprimpl::QKExprFunctions();  // the function table is built once, at start-up
}
void ExprStop() { QKUnregisterFactory(IQKStanExpressionParser::IID); }
}  // namespace

// call_once adds the start and stop hooks a single time, even when several threads call this
// together.
void QKExprRegister() {
  static std::once_flag once;
  std::call_once(once, [] { QKAddStartupHook(ExprStart, ExprStop); });
}

}  // namespace qk
