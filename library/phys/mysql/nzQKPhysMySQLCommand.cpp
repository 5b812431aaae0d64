// The MySQL command: statement texts with literals, execution, result
// description, the block fetch into storage and the catalog rows.
#include "phys/mysql/nzQKPhysMySQLCommand.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "phys/mysql/nzQKPhysMySQLConnection.h"
#include "phys/mysql/nzQKPhysMySQLParse.h"
#include "phys/nzQKPhysMySQLMeta.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanUtil.h"
#include "stan/nzQKStanValue.h"

namespace qk {

namespace {

// The component path passed with every error raised in this file.
const std::vector<std::string> kComponents{"Phys", "MySQL"};

// Rows per block of a stored result (its rows stay valid until it is freed).
constexpr size_t kStoreBlockRows = 256;
// Binary rows: a text value whose declared length is above this is read
// column by column (no buffer of its declared size); a block of rows ends
// early once its values take more than kArenaBlockBytes, so long values
// pass through a small arena that stays in the cache. An arena that grew
// beyond kArenaKeepBytes (one huge value) is given back at unprepare.
constexpr uint64_t kShortValueBytes = 4096;
// One mebibyte. FetchBinary checks it before each row. With 10 240-byte long values in one column,
// a block holds 102 rows at 1 044 480 bytes, then fetches a 103rd at 1 054 720 bytes and stops,
// even when up to 256 rows were asked for.
constexpr size_t kArenaBlockBytes = size_t(1) << 20;
// Four mebibytes. InternalUnprepare replaces the arena with an empty one only when its capacity
// grew past this. Smaller arenas keep their buffer for later opens of any text.
constexpr size_t kArenaKeepBytes = size_t(4) << 20;
// A result with long values and more rows than this goes as text from then
// on: the server's saving on a prepared statement is once per execution,
// the binary path's extra copy of a long value once per row.
constexpr uint64_t kLongRowsForTexts = 4;

// AppendParam, BulkWriter and BulkCell all ask this same question first. That keeps the text
// literal and the bound value on the same branch for a given parameter type.
bool IsBinaryFieldType(TQKFieldType t) noexcept {
  switch (t) {
    case ftBytes: case ftVarBytes: case ftBlob: case ftGraphic: case ftTypedBinary:
    case ftOraBlob: case ftParadoxOle: case ftDBaseOle:
      return true;
    default:
      return false;
  }
}

// A vkDateTime value holds a calendar number, so it is converted with QKCalendarToTimeStamp. Every
// other kind goes through the value's own AsTimeStamp conversion.
TQKTimeStamp ValueTimeStamp(const TQKValue& v) {
  if (v.Kind() == vkDateTime) return QKCalendarToTimeStamp(v.AsDouble());
  return v.AsTimeStamp();
}

}  // namespace

// mconn_ keeps the typed MySQL connection next to the base class's reference. Session, NoteOpened,
// MaxStatementBytes and the rest are then reached without casts.
TQKPhysMySQLCommand::TQKPhysMySQLCommand(TQKPhysMySQLConnection& connection)
    : TQKPhysCommand(connection), mconn_(connection) {}

TQKPhysMySQLCommand::~TQKPhysMySQLCommand() = default;

// The context handed to every session call and every QKRaiseError in this class.
IQKUnknown* TQKPhysMySQLCommand::Ctx() noexcept { return static_cast<IQKPhysCommand*>(this); }

// The session is asked for on each call. That is why bulk_ and select_ are checked with BelongsTo
// against the current session before they are reused.
TMySQLSession& TQKPhysMySQLCommand::Session() { return mconn_.Session(); }

// ---------------------------------------------------------------------------
// Prepare
// ---------------------------------------------------------------------------
void TQKPhysMySQLCommand::InternalPrepare() {
  // All per-text state is dropped before the new plan is built: the plan, both prepared
  // statements, their refusal flags, the cached ReplaySafe verdict and the open counter. Otherwise
  // a statement prepared from the previous text could be executed with this one's values.
  catalogText_.clear();
  plan_ = TMySQLTextPlan{};
  bulk_.reset();
  bulkRefused_ = false;
  replaySafe_ = -1;
  select_.reset();
  selectRefused_ = false;
  opens_ = 0;
  // Catalog commands get their SHOW text here and return before planning. RowText then hands back
  // catalogText_, and escaper_ is not set for them.
  if (IsMetaInfo()) {
    BuildCatalogText();
    return;
  }
  TQKPhysCommandKind k = CommandKind();
  // Stored procedure kinds raise a capability error. The prepare throws only when the handler
  // returns true; otherwise it goes on and plans the text like any other.
  if (k == skStoredProc || k == skStoredProcWithCrs || k == skStoredProcNoCrs) {
    if (QKRaiseError(Ctx(), kComponents, {}, ecPhysCapabilityNotSupported)) throw EQKAbort();
  }
  // The plan splits the text at its parameter markers. It is built with the connection's
  // backslash-escape setting, and MySQLSubstitute and MySQLAppendMultiRow later fill it row by
  // row.
  plan_ = MySQLPlanText(PreparedText(), mconn_.BackslashEscapes());
  // The escaper is captured once per prepare. AppendParam uses it for every string literal of
  // every row.
  escaper_ = MySQLSessionEscaper(Session());
}

void TQKPhysMySQLCommand::InternalUnprepare() {
  // Closing first lets the result's destructor drain the session before the prepared statements it
  // may belong to are destroyed.
  InternalClose();
  catalogText_.clear();
  plan_ = TMySQLTextPlan{};
  bulk_.reset();
  bulkRefused_ = false;
  replaySafe_ = -1;
  select_.reset();
  selectRefused_ = false;
  opens_ = 0;
  // The arena's buffer survives unprepare unless one huge value grew it past kArenaKeepBytes.
  if (arena_.cap > kArenaKeepBytes) arena_ = TArena{};
}

void TQKPhysMySQLCommand::BuildCatalogText() {
  // The command text is decoded as an object name. The command's catalog, schema and base object
  // names fill the parts it leaves out, and n.catalog then selects the database in the statements
  // below. For catalog "shop", object "orders" and kind mkTableFields with wildcard "id%", the
  // text becomes SHOW COLUMNS FROM `shop`.`orders` followed by LIKE and the wildcard as a string
  // literal.
  TQKPtr<IQKPhysConnectionMetadata> meta = mconn_.CreateMetadata();
  TQKPhysNameDefaults defaults{CatalogName(), SchemaName(), BaseObjectName()};
  TQKPhysParsedName n = meta->DecodeObjName(CommandText(), {nfUnquote}, &defaults);
  // `db`.`table` with every back quote doubled and the wildcard as an
  // escaped literal: names never change the statement. SHOW INDEX takes no
  // LIKE (its rows are filtered here and by the metadata), SHOW COLUMNS
  // takes it only after FROM.
  auto quoted = [](std::string& out, std::string_view name) { MySQLAppendIdentifier(out, name); };
  // The database prefix is written only when a catalog name was decoded; without one the server's
  // current database applies.
  auto table = [&](std::string& out, const std::string& tableName) {
    if (!n.catalog.empty()) {
      quoted(out, n.catalog);
      out += '.';
    }
    quoted(out, tableName);
  };
  // Copied once for the lambda. An empty wildcard adds no LIKE clause at all.
  const std::string wildcard = Wildcard();
  auto like = [&](std::string& out) {
    if (wildcard.empty()) return;
    out += " LIKE ";
    // The escaper is taken from the session here because escaper_ is not set on the catalog path
    // of InternalPrepare.
    MySQLAppendString(out, wildcard, MySQLSessionEscaper(Session()));
  };
  switch (MetaInfoKind()) {
    case mkTables:
      catalogText_ = "SHOW TABLES";
      if (!n.catalog.empty()) {
        catalogText_ += " FROM ";
        quoted(catalogText_, n.catalog);
      }
      like(catalogText_);
      break;
    case mkTableFields:
      catalogText_ = "SHOW COLUMNS FROM ";
      table(catalogText_, n.object);
      like(catalogText_);
      break;
    case mkIndexes:
    case mkPrimaryKey:
      catalogText_ = "SHOW INDEX FROM ";
      table(catalogText_, n.object);
      break;
    case mkIndexFields:
    case mkPrimaryKeyFields:
      catalogText_ = "SHOW INDEX FROM ";
      // Index-field kinds read the index list of the base object when one is given, since the
      // object name may be the index itself. FetchCatalog later keeps only rows whose index name
      // matches name.object.
      table(catalogText_, n.baseObject.empty() ? n.object : n.baseObject);
      break;
    default:
      // Other catalog kinds get a query that merely returns one valid row. FetchCatalog's default
      // case keeps none of its rows.
      catalogText_ = "SELECT DATABASE()";
      break;
  }
}

// ---------------------------------------------------------------------------
// Statement texts
// ---------------------------------------------------------------------------
bool TQKPhysMySQLCommand::CollectParams() {
  // active_ is rebuilt from the parameter list on every call, so it always reflects the current
  // Active flags. Its order is the order the plan's markers are filled in.
  active_.clear();
  TQKParams& ps = Params();
  for (int32_t i = 0; i < ps.Count(); ++i) {
    const TQKParam& p = ps.Items(i);
    if (!p.Active) continue;
    // Output and result parameters abort the collection only when the error handler returns true;
    // otherwise the parameter is still taken as an input.
    if (p.ParamType == ptOutput || p.ParamType == ptResult) {
      if (QKRaiseError(Ctx(), kComponents, {p.Name, "Output parameters are not supported"}, ecMySQLParamDefinition)) return false;
    }
    active_.push_back(&p);
  }
  std::string_view firstExtra;
  // The name of the first surplus parameter goes into the count error. With two markers and three
  // active parameters, firstExtra is the third parameter's name.
  if (active_.size() > plan_.MarkerCount()) firstExtra = active_[plan_.MarkerCount()]->Name;
  if (!MySQLCheckMarkerCount(plan_, active_.size(), firstExtra, Ctx())) return false;
  // Cached here because AppendParam, BulkCell and FillBulkRun all read it. Every path that writes
  // values calls CollectParams first.
  strsEmpty2Null_ = FormatOptions()->StrsEmpty2Null();
  return true;
}

// Order of decisions: an empty value is NULL; a binary field type or a bytes value gives a binary
// literal; then the declared field type picks date, time, date-time or boolean; only then does the
// value's own kind decide. For example, an ftDate parameter holding a vkDateTime value goes
// through ValueTimeStamp into a date literal.
void TQKPhysMySQLCommand::AppendParam(std::string& out, const TQKParam& p, int32_t row) {
  const TQKValue& v = p.Cell(row);
  if (v.IsEmpty()) {
    MySQLAppendNull(out);
    return;
  }
  // Throws EQKAbort when the handler returns true, so one unmappable value stops the whole
  // statement.
  auto mapping = [&] {
    if (QKRaiseError(Ctx(), kComponents, {p.Name}, ecPhysParamMapping)) throw EQKAbort();
  };
  const TQKFieldType ft = p.DataType;
  // A bytes value is sent as binary even under a text field type. Under a binary field type,
  // values that are neither bytes nor strings are first converted with AsBytes.
  if (IsBinaryFieldType(ft) || v.Kind() == vkBytes) {
    if (v.Kind() == vkBytes || v.Kind() == vkString) {
      std::string_view b = v.StrView();
      if (b.empty() && strsEmpty2Null_) MySQLAppendNull(out);
      else MySQLAppendBinary(out, b);
    } else {
      std::string b = v.AsBytes();
      if (b.empty() && strsEmpty2Null_) MySQLAppendNull(out);
      else MySQLAppendBinary(out, b);
    }
    return;
  }
  // Date literals report failure through their return value. Time literals are built from the
  // value's millisecond count and have no failure branch.
  switch (ft) {
    case ftDate: {
      TQKTimeStamp ts = ValueTimeStamp(v);
      if (!MySQLAppendDate(out, ts.year, ts.month, ts.day)) mapping();
      return;
    }
    case ftTime: {
      TQKTimeStamp ts = ValueTimeStamp(v);
      MySQLAppendTime(out, QKTimeStampToMSecs(ts));
      return;
    }
    case ftDateTime:
    case ftTimeStamp:
      if (!MySQLAppendDateTime(out, ValueTimeStamp(v))) mapping();
      return;
    case ftBoolean:
      MySQLAppendBool(out, v.AsBoolean());
      return;
    default:
      break;
  }
  // Reached for field types not handled above; the value's kind chooses the literal.
  switch (v.Kind()) {
    case vkBoolean: MySQLAppendBool(out, v.AsBoolean()); return;
    case vkSByte: case vkInt16: case vkInt32: case vkInt64: MySQLAppendInt(out, v.AsInt64()); return;
    case vkByte: case vkUInt16: case vkUInt32: case vkUInt64: MySQLAppendUInt(out, v.AsUInt64()); return;
    case vkDouble:
      if (!MySQLAppendDouble(out, v.AsDouble())) mapping();
      return;
    case vkCurrency: MySQLAppendCurrency(out, v.AsCurrency()); return;
    case vkBCD: MySQLAppendBcd(out, v.AsBcd()); return;
    case vkTimeStamp:
    case vkDateTime:
      if (!MySQLAppendDateTime(out, ValueTimeStamp(v))) mapping();
      return;
    case vkString: {
      std::string_view s = v.StrView();
      // An empty string becomes NULL only when the format options ask for it; otherwise it is an
      // empty string literal.
      if (s.empty() && strsEmpty2Null_) MySQLAppendNull(out);
      else MySQLAppendString(out, s, escaper_);
      return;
    }
    case vkWideString:
    case vkGUID: {
      std::string s = v.AsString();
      if (s.empty() && strsEmpty2Null_) MySQLAppendNull(out);
      else MySQLAppendString(out, s, escaper_);
      return;
    }
    default:
      mapping();
  }
}

const std::string& TQKPhysMySQLCommand::RowText(int32_t row) {
  // Catalog texts have no parameters, so the cached SHOW text serves every row.
  if (IsMetaInfo()) return catalogText_;
  if (!CollectParams()) throw EQKAbort();
  // CollectParams has still checked the parameter count, so a text without markers and with active
  // parameters is reported before it runs.
  if (plan_.markers.empty()) return PreparedText();
  text_.clear();
  // The reserve assumes about 32 bytes per literal. Longer values just grow text_. The returned
  // reference stays valid until the next call rebuilds text_.
  text_.reserve(plan_.text.size() + 32 * plan_.markers.size());
  MySQLSubstitute(plan_, text_, [&](std::string& out, size_t i) { AppendParam(out, *active_[i], row); });
  return text_;
}

int64_t TQKPhysMySQLCommand::RunRow(int32_t row) {
  // RowText may throw EQKAbort before anything is counted or sent.
  const std::string& text = RowText(row);
  ++statements_;
  try {
    return Session().Execute(text, Ctx(), PreparedText());
  } catch (EMySQLNativeException& e) {
    // The failing row's index is stamped on the first error before rethrowing, so callers know
    // which row of a batch failed.
    if (e.ErrorCount() > 0) e.Errors(0).rowIndex = row;
    throw;
  }
}

// ---------------------------------------------------------------------------
// Open / close / execute
// ---------------------------------------------------------------------------
TMySQLResultMode TQKPhysMySQLCommand::ResultModeForOpen() {
  // In rmChoose mode the result is stored only when the fetch mode needs every row (fmAll or
  // fmExactRecsMax), and streamed otherwise. Any mode other than rmUse or rmChoose stores.
  switch (mconn_.ResultMode()) {
    case TQKMySQLResultMode::rmUse: return TMySQLResultMode::rmUse;
    case TQKMySQLResultMode::rmChoose: {
      TQKFetchMode m = FetchOptions()->Mode();
      return m == fmAll || m == fmExactRecsMax ? TMySQLResultMode::rmStore : TMySQLResultMode::rmUse;
    }
    default: return TMySQLResultMode::rmStore;
  }
}

// An open result is kept as it is. Otherwise the writer, catalog counters and binary flags are
// reset so that the describe and fetch steps start fresh.
bool TQKPhysMySQLCommand::InternalOpen() {
  if (result_) return true;
  writer_.reset();
  writerTable_ = nullptr;
  catalogRecNo_ = 0;
  firstIndexName_.clear();
  seenIndexes_.clear();
  binary_ = false;
  lastPrepared_ = false;
  // A reused statement goes prepared: a command opened again, or a text the
  // connection opened before; one-shot queries keep their single round
  // trip. So does one with parameters from its first open: a bound
  // parameter is typed by its value (a literal by its text), and the
  // result's description must not change between opens.
  // A text whose rows are many long values stays a text (binary rows copy
  // each long value once more; the text rows are read in place).
  const bool again = opens_++ > 0;
  // NoteOpened tells whether the connection has seen this text, and whether it marked it as
  // preferring texts. Catalog commands are never recorded and count as seen.
  const uint8_t known = IsMetaInfo() ? TQKPhysMySQLConnection::kTextSeen : mconn_.NoteOpened(plan_.text);
  // Example: the first open of a new text without markers gives again false and kTextNew, so it
  // runs as a text. The second open of the same command gives again true and tries OpenPrepared.
  const bool reused = again || known != TQKPhysMySQLConnection::kTextNew;
  // Only texts without markers may be forced back to texts. With parameters the description must
  // not change between opens.
  const bool texts = plan_.markers.empty() && known == TQKPhysMySQLConnection::kTextPrefersTexts;
  // OpenPrepared returns true when it took the statement, even if no result came back. False means
  // the text path below runs instead.
  if ((reused || !plan_.markers.empty()) && !texts && OpenPrepared()) return result_ != nullptr;
  const std::string& text = RowText(0);
  ++statements_;
  // Catalog commands pass their generated SHOW text where other commands pass the prepared text.
  result_ = Session().Open(text, Ctx(), ResultModeForOpen(), IsMetaInfo() ? text : PreparedText());
  return result_ != nullptr;
}

bool TQKPhysMySQLCommand::OpenPrepared() {
  // The prepared path needs the command's own flag, no earlier refusal, a non-catalog command and
  // the connection's consent.
  if (!preparedSelects_ || selectRefused_ || IsMetaInfo() || !mconn_.PreparedSelects()) return false;
  const TQKPhysCommandKind k = CommandKind();
  if (k != skSelect && k != skSelectForUpdate) return false;
  TMySQLSession& session = Session();
  // Only selects whose result would be stored are prepared. Streamed results keep the text path.
  if (!session.PreparedRowsSupported() || ResultModeForOpen() != TMySQLResultMode::rmStore) return false;
  if (!CollectParams()) throw EQKAbort();
  // A new statement is prepared when there is none, when the session changed, or when the old one
  // is no longer valid.
  if (!select_ || !select_->BelongsTo(session) || !select_->Valid()) {
    select_ = std::make_unique<TMySQLStatement>(session);
    // The statement is refused also when the server counts a different number of markers than
    // active_. Binds sized by active_ must match it exactly.
    if (!select_->Prepare(plan_.text, Ctx()) || select_->ParamCount() != active_.size()) {
      // The server cannot prepare this text (several statements, a
      // statement it does not prepare) or counts its markers differently:
      // texts it is while the command stays prepared.
      select_.reset();
      selectRefused_ = true;
      return false;
    }
  }
  // When a value cannot be bound, BindSelectParams returns false and the open falls back to a
  // text. The prepared statement is kept for later opens.
  if (!active_.empty() && !BindSelectParams()) return false;
  ++statements_;
  // Without parameters no bind array is passed.
  result_ = select_->ExecuteQuery(active_.empty() ? nullptr : binds_.data(), Ctx(), PreparedText());
  // binary_ decides that fetches go through FetchBinary and that InternalClose frees the
  // statement's result. It is set only when a result actually came back.
  binary_ = result_ != nullptr;
  lastPrepared_ = true;
  return true;
}

bool TQKPhysMySQLCommand::BindSelectParams() {
  const size_t n = active_.size();
  // The bulk columns are reused as a one-row batch. wholeAsInt is false, so decimals are bound as
  // decimal texts, never as integers.
  bulkCols_.resize(n);
  bulkArena_.clear();
  bulkRows_ = 1;
  for (size_t j = 0; j < n; ++j)
    if (!FillBulkColumn(*active_[j], 0, bulkCols_[j], false)) return false;
  binds_.resize(n);
  paramNulls_.resize(n);
  for (size_t j = 0; j < n; ++j) {
    TBulkColumn& c = bulkCols_[j];
    // Arena values are recorded as offsets while the columns are filled, because bulkArena_ may
    // reallocate as it grows. They become pointers only once every column is done.
    for (const auto& [i, off] : c.inArena) c.ptrs[i] = bulkArena_.data() + off;
    MYSQL_BIND& b = binds_[j];
    std::memset(&b, 0, sizeof b);
    // A single-row execution takes is_null flags rather than the indicator array RunBulk uses.
    paramNulls_[j] = c.ind[0] == STMT_INDICATOR_NULL ? 1 : 0;
    b.is_null = &paramNulls_[j];
    switch (c.kind) {
      case TBulkKind::bkNone:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case TBulkKind::bkBool:
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = c.tiny.data();
        break;
      case TBulkKind::bkInt:
      case TBulkKind::bkUInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.is_unsigned = c.kind == TBulkKind::bkUInt;
        b.buffer = c.fixed.data();
        break;
      case TBulkKind::bkDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = c.fixed.data();
        break;
      case TBulkKind::bkDate:
      case TBulkKind::bkDateTime:
        b.buffer_type = c.kind == TBulkKind::bkDate ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
        b.buffer = c.times.data();
        b.buffer_length = sizeof(MYSQL_TIME);
        break;
      case TBulkKind::bkText:
      case TBulkKind::bkDecimal:
      case TBulkKind::bkBytes:
        b.buffer_type = c.kind == TBulkKind::bkText      ? MYSQL_TYPE_STRING
                        : c.kind == TBulkKind::bkDecimal ? MYSQL_TYPE_NEWDECIMAL
                                                         : MYSQL_TYPE_BLOB;
        // Text, decimal and byte values are bound by the row's pointer and length. These point
        // into the parameter's value, or into bulkArena_ for converted values.
        b.buffer = const_cast<char*>(c.ptrs[0]);
        b.buffer_length = c.lens[0];
        b.length = c.lens.data();
        break;
    }
  }
  return true;
}

bool TQKPhysMySQLCommand::InternalNextRecordSet() {
  writer_.reset();
  writerTable_ = nullptr;
  // The binary result is closed first, so the statement's result is freed before reporting that no
  // further result exists.
  if (binary_) {
    // A prepared statement has one result set.
    InternalClose();
    return false;
  }
  if (!result_) return false;
  // The current result is handed over to the session, which moves on to the next result of a
  // multi-statement text. A null return ends the sequence.
  result_ = Session().NextResultSet(std::move(result_), Ctx(), ResultModeForOpen());
  return result_ != nullptr;
}

void TQKPhysMySQLCommand::InternalClose() {
  writer_.reset();
  writerTable_ = nullptr;
  // The result's destructor reads the rest of a use-mode result and every
  // further result of a multi-statement text: the session stays in sync.
  result_.reset();
  // std::exchange clears binary_ in the same step, so a second close never frees the statement's
  // result twice.
  if (std::exchange(binary_, false) && select_) select_->FreeResult();
}

void TQKPhysMySQLCommand::InternalExecute(int32_t times, int32_t offset, TQKPhysExecuteResult& res) {
  // Rows offset to times-1 are executed. The counters are zeroed first, so statements_ and
  // bulkRuns_ describe this call only.
  res.rowsAffected = 0;
  res.processed = 0;
  statements_ = 0;
  bulkRuns_ = 0;
  // Negative or zero counts from the server are not added to rowsAffected.
  auto add = [&](int64_t n) {
    if (n > 0) res.rowsAffected += n;
  };
  // Only an INSERT whose plan is marked multiRow can take the array and multi-row paths.
  const bool insert = CommandKind() == skInsert && plan_.multiRow;
  // A single row through the array statement: if RunBulk declines, the code drops through to the
  // per-row loop at the end.
  if (times - offset == 1 && insert && bulkArrays_ && !IsMetaInfo() && Session().BulkSupported()) {
    // One row through the prepared statement too: the server skips parsing
    // the text; errors still come from the text (RunBulk replays).
    if (!CollectParams()) throw EQKAbort();
    if (RunBulk(offset, times, res)) return;
  }
  // Several insert rows try the array statement first. If it declines, they are packed into
  // multi-row texts no larger than the connection's statement limit.
  if (times - offset > 1 && insert) {
    if (!CollectParams()) throw EQKAbort();
    if (bulkArrays_ && RunBulk(offset, times, res)) return;
    const size_t maxBytes = mconn_.MaxStatementBytes();
    int32_t row = offset;
    while (row < times) {
      text_.clear();
      // The estimate for one row: the tuple's text, 24 bytes per marker and one separator. A tuple
      // "(?, ?)" gives 6 + 48 + 1 = 55 bytes, so 100 rows after a 40-byte text reserve 5 540
      // bytes, unless maxBytes is smaller.
      const size_t tuple = plan_.tupleEnd - plan_.tupleBegin + 24 * plan_.markers.size() + 1;
      text_.reserve(std::min(maxBytes, plan_.text.size() + tuple * size_t(times - row)));
      // Returns the first row that did not fit into this statement; the next statement starts
      // there.
      const int32_t next = int32_t(MySQLAppendMultiRow(
          plan_, text_, size_t(row), size_t(times), maxBytes,
          [&](std::string& out, size_t r, size_t i) { AppendParam(out, *active_[i], int32_t(r)); }));
      ++statements_;
      try {
        add(Session().Execute(text_, Ctx(), PreparedText()));
      } catch (const EMySQLNativeException& e) {
        // The failed statement changed nothing (a transactional table
        // rolls the statement back): run its rows one by one, so the rows
        // before the failing one are stored and its error names its row.
        if (!Replayable(e)) throw;
        // Errors that Replayable rejects are rethrown as they are. The row-by-row replay runs only
        // for statements that left nothing behind.
        for (int32_t r = row; r < next; ++r) {
          add(RunRow(r));
          ++res.processed;
        }
      }
      // The processed count is set from the batch's end. This covers rows whether they went in one
      // statement or through the replay.
      res.processed = next - offset;
      row = next;
    }
    return;
  }
  const TQKPhysCommandKind kind = CommandKind();
  // Updates and deletes go through the array statement only with markers, several rows and a
  // target table ReplaySafe accepts. A failed array run must be repeatable row by row.
  if (times - offset > 1 && (kind == skUpdate || kind == skDelete) && bulkArrays_ && !IsMetaInfo() &&
      !plan_.markers.empty() && Session().BulkSupported()) {
    if (!CollectParams()) throw EQKAbort();
    if (ReplaySafe() && RunBulk(offset, times, res)) return;
  }
  // The general path: one text statement per row. Any failure leaves processed at the rows already
  // done.
  for (int32_t r = offset; r < times; ++r) {
    add(RunRow(r));
    ++res.processed;
  }
}

// Besides the listed errors, replay needs a target table that ReplaySafe accepts.
bool TQKPhysMySQLCommand::Replayable(const EMySQLNativeException& e) {
  if (e.ErrorCount() > 0) {
    switch (e.Errors(0).errorCode) {
      case 1205:  // lock wait time-out: undoes part of a batch (or the transaction)
      case 1213:  // deadlock: the transaction was rolled back
      case 2006:  // server gone
      case 2013:  // connection lost
        return false;
      default:
        break;
    }
  }
  return ReplaySafe();
}

bool TQKPhysMySQLCommand::ReplaySafe() {
  if (replaySafe_ >= 0) return replaySafe_ == 1;
  // The verdict is cached as -1 unknown, 0 no, 1 yes. It is set to 0 before checking, so any early
  // return leaves a negative answer for the rest of the prepare.
  replaySafe_ = 0;
  std::string db, table;
  // A text whose target table cannot be found is never replayed.
  if (!MySQLTargetTable(plan_.text, db, table)) return false;
  const TMySQLEscaper esc = MySQLSessionEscaper(Session());
  std::string q =
      "SELECT t.ENGINE, (SELECT COUNT(*) FROM information_schema.TRIGGERS g WHERE g.EVENT_OBJECT_SCHEMA = "
      "t.TABLE_SCHEMA AND g.EVENT_OBJECT_TABLE = t.TABLE_NAME) FROM information_schema.TABLES t WHERE "
      "t.TABLE_TYPE = 'BASE TABLE' AND t.TABLE_SCHEMA = ";
  // Without a database in the text, the session's current database is meant.
  if (db.empty()) q += "DATABASE()";
  else MySQLAppendString(q, db, esc);
  q += " AND t.TABLE_NAME = ";
  MySQLAppendString(q, table, esc);
  std::unique_ptr<TMySQLResult> r = Session().Open(q, Ctx());
  const char* p;
  size_t n;
  // The table must be an InnoDB base table. The engine name is compared without case.
  if (!r || !r->Fetch(Ctx()) || !r->GetData(0, p, n) || !QKSameTextNoCase(std::string_view(p, n), "InnoDB"))
    return false;
  // The trigger count must read exactly "0"; a table with any trigger is not replayed.
  if (!r->GetData(1, p, n) || std::string_view(p, n) != "0") return false;
  replaySafe_ = 1;
  return true;
}

// ---------------------------------------------------------------------------
// Bulk execution
// ---------------------------------------------------------------------------

bool TQKPhysMySQLCommand::SetBulkKind(TBulkColumn& c, TBulkKind k) {
  // A column keeps a single kind for all its rows. Setting it from bkNone sizes the arrays for
  // bulkRows_, and asking for a different kind later returns false so the caller falls back to
  // texts.
  if (c.kind == k) return true;
  if (c.kind != TBulkKind::bkNone) return false;
  c.kind = k;
  // Date kinds also get ptrs and lens, because RunBulk binds them as an array of pointers to the
  // MYSQL_TIME entries.
  const size_t n = bulkRows_;
  switch (k) {
    case TBulkKind::bkNone:
      break;
    case TBulkKind::bkBool:
      c.tiny.resize(n);
      break;
    case TBulkKind::bkInt:
    case TBulkKind::bkUInt:
    case TBulkKind::bkDouble:
      c.fixed.resize(n);
      break;
    case TBulkKind::bkDate:
    case TBulkKind::bkDateTime:
      c.times.resize(n);
      c.ptrs.resize(n);
      c.lens.resize(n);
      break;
    case TBulkKind::bkText:
    case TBulkKind::bkDecimal:
    case TBulkKind::bkBytes:
      c.ptrs.resize(n);
      c.lens.resize(n);
      break;
  }
  return true;
}

bool TQKPhysMySQLCommand::BulkTime(TBulkColumn& c, size_t i, TBulkKind k, const TQKTimeStamp& ts) {
  // A month or day of zero passes these checks. Values out of range return false and leave the
  // value to the text path.
  if (ts.year < 0 || ts.year > 9999 || ts.month > 12 || ts.day > 31) return false;
  if (k != TBulkKind::bkDate && (ts.hour > 23 || ts.minute > 59 || ts.second > 59 || ts.fraction > 999))
    return false;
  if (!SetBulkKind(c, k)) return false;
  MYSQL_TIME& t = c.times[i];
  std::memset(&t, 0, sizeof t);
  t.year = unsigned(ts.year);
  t.month = ts.month;
  t.day = ts.day;
  if (k == TBulkKind::bkDate) {
    t.time_type = MYSQL_TIMESTAMP_DATE;
  } else {
    t.hour = ts.hour;
    t.minute = ts.minute;
    t.second = ts.second;
    // Milliseconds become microseconds: a fraction of 250 gives second_part 250000.
    t.second_part = 1000ul * ts.fraction;
    t.time_type = MYSQL_TIMESTAMP_DATETIME;
  }
  // The pointer stays valid because c.times is sized only once, when the kind is set.
  c.ptrs[i] = reinterpret_cast<const char*>(&t);
  c.lens[i] = sizeof(MYSQL_TIME);
  return true;
}

// The writer for values of kind k of a parameter of type ft: the branch
// BulkCell takes for that pair, or bwGeneral where BulkCell converts (wide
// texts, GUIDs, coercions).
TQKPhysMySQLCommand::TBulkWriter TQKPhysMySQLCommand::BulkWriter(TQKFieldType ft, TQKValueKind k) noexcept {
  // A bytes value, or any value under a binary type, is copied in place only when it is bytes or a
  // narrow string. Other such values are converted through bwGeneral.
  if (IsBinaryFieldType(ft) || k == vkBytes)
    return k == vkBytes || k == vkString ? TBulkWriter::bwBytes : TBulkWriter::bwGeneral;
  // Date and date-time types pick their writer by whether the value is a time stamp or a calendar
  // number. Any other kind is converted.
  const bool stamp = k == vkTimeStamp, calendar = k == vkDateTime;
  switch (ft) {
    case ftDate:
      return stamp ? TBulkWriter::bwDateStamp : calendar ? TBulkWriter::bwDateCal : TBulkWriter::bwGeneral;
    case ftTime:
      return stamp || calendar ? TBulkWriter::bwTime : TBulkWriter::bwGeneral;
    case ftDateTime:
    case ftTimeStamp:
      return stamp ? TBulkWriter::bwDateTimeStamp : calendar ? TBulkWriter::bwDateTimeCal : TBulkWriter::bwGeneral;
    case ftBoolean:
      return k == vkBoolean ? TBulkWriter::bwBool : TBulkWriter::bwGeneral;
    default:
      break;
  }
  switch (k) {
    case vkBoolean: return TBulkWriter::bwBool;
    case vkSByte: case vkInt16: case vkInt32: case vkInt64: return TBulkWriter::bwInt;
    case vkByte: case vkUInt16: case vkUInt32: case vkUInt64: return TBulkWriter::bwUInt;
    case vkDouble: return TBulkWriter::bwDouble;
    case vkCurrency: return TBulkWriter::bwCurrency;
    case vkBCD: return TBulkWriter::bwBcd;
    case vkTimeStamp: return TBulkWriter::bwDateTimeStamp;
    case vkDateTime: return TBulkWriter::bwDateTimeCal;
    case vkString: return TBulkWriter::bwText;
    default: return TBulkWriter::bwGeneral;
  }
}

// The column is reset, then one writer is chosen for the whole run from its first non-empty value.
// Example: values [empty, int32 5, int32 7] give i = 1, kind vkInt32 and the bwInt writer.
bool TQKPhysMySQLCommand::FillBulkColumn(const TQKParam& p, int32_t first, TBulkColumn& c, bool wholeAsInt) {
  const size_t rows = bulkRows_;
  c.kind = TBulkKind::bkNone;
  c.ind.resize(rows);
  c.inArena.clear();
  c.text.used = 0;
  // The rows are one run of the parameter's values (Cell checks the last
  // row is there).
  const TQKValue* v = &p.Cell(first);
  // Only the first and last rows are bounds-checked through Cell. The rows between are read
  // through the pointer v.
  if (rows > 1) (void)p.Cell(first + int32_t(rows - 1));
  size_t i = 0;
  while (i < rows && v[i].IsEmpty()) ++i;
  // A column whose every row is empty goes through bwGeneral. BulkCell then marks each row NULL
  // and the kind stays bkNone.
  const TQKValueKind kind = i < rows ? v[i].Kind() : vkNull;
  using enum TBulkWriter;
  switch (i < rows ? BulkWriter(p.DataType, kind) : bwGeneral) {
    case bwGeneral: return FillBulkRun<bwGeneral>(p, first, c, kind, wholeAsInt);
    case bwBool: return FillBulkRun<bwBool>(p, first, c, kind, wholeAsInt);
    case bwInt: return FillBulkRun<bwInt>(p, first, c, kind, wholeAsInt);
    case bwUInt: return FillBulkRun<bwUInt>(p, first, c, kind, wholeAsInt);
    case bwDouble: return FillBulkRun<bwDouble>(p, first, c, kind, wholeAsInt);
    case bwCurrency: return FillBulkRun<bwCurrency>(p, first, c, kind, wholeAsInt);
    case bwBcd: return FillBulkRun<bwBcd>(p, first, c, kind, wholeAsInt);
    case bwText: return FillBulkRun<bwText>(p, first, c, kind, wholeAsInt);
    case bwBytes: return FillBulkRun<bwBytes>(p, first, c, kind, wholeAsInt);
    case bwDateStamp: return FillBulkRun<bwDateStamp>(p, first, c, kind, wholeAsInt);
    case bwDateCal: return FillBulkRun<bwDateCal>(p, first, c, kind, wholeAsInt);
    case bwDateTimeStamp: return FillBulkRun<bwDateTimeStamp>(p, first, c, kind, wholeAsInt);
    case bwDateTimeCal: return FillBulkRun<bwDateTimeCal>(p, first, c, kind, wholeAsInt);
    case bwTime: return FillBulkRun<bwTime>(p, first, c, kind, wholeAsInt);
  }
  return false;
}

// One column's values through writer W; each writer stores exactly what
// BulkCell stores for its value kind, without looking the kind up again.
template <TQKPhysMySQLCommand::TBulkWriter W>
bool TQKPhysMySQLCommand::FillBulkRun(const TQKParam& p, int32_t first, TBulkColumn& c, TQKValueKind kind,
                                      bool wholeAsInt) {
  using enum TBulkWriter;
  // The run covers parameter rows first to first + bulkRows_ - 1.
  const size_t rows = bulkRows_;
  const TQKValue* v = &p.Cell(first);
  // Texts of decimals and times: room for every row's longest text, so the
  // values' addresses stay put.
  if constexpr (W == bwBcd) c.text.Room(rows * kMySQLBcdTextMax);
  if constexpr (W == bwCurrency || W == bwTime) c.text.Room(rows * 32);
  // put accepts the column's current kind, or sets it once from bkNone.
  auto put = [&](TBulkKind k) { return c.kind == k || SetBulkKind(c, k); };
  if constexpr (W == bwBcd) {
    // Decimals that are all whole numbers within 64 bits go as integers;
    // the first other value (or value of another kind) ends the try and
    // the column is written as texts from its first row.
    if (wholeAsInt) {
      // Example: decimals 12 and 340 fill the column as bkInt. A later 12.5 breaks the loop, and
      // the column is reset to bkNone and rewritten as decimal texts from row 0.
      size_t i = 0;
      for (; i < rows; ++i) {
        const TQKValue& x = v[i];
        if (x.IsEmpty()) {
          c.ind[i] = STMT_INDICATOR_NULL;
          continue;
        }
        int64_t n;
        // The loop breaks on a value of another kind, a value with a fractional part or one beyond
        // 64 bits, or a column already of another kind.
        if (x.Kind() != kind || !MySQLBcdWhole(x.RawBcd(), n) || !SetBulkKind(c, TBulkKind::bkInt)) break;
        c.ind[i] = STMT_INDICATOR_NONE;
        c.fixed[i] = uint64_t(n);
      }
      // Every row was either NULL or a whole number, so the integer column is complete.
      if (i == rows) return true;
      // The kind is reset so SetBulkKind accepts bkDecimal. Indicators written so far are
      // overwritten by the loop below.
      c.kind = TBulkKind::bkNone;
    }
  }
  for (size_t i = 0; i < rows; ++i) {
    const TQKValue& x = v[i];
    // Rows whose kind differs from the column's first value, including empty ones, go through
    // BulkCell. It sets NULL for empty values and returns false on a clash of kinds.
    if (W == bwGeneral || x.Kind() != kind) {
      if (!BulkCell(p, first + int32_t(i), c, i)) return false;
      continue;
    }
    c.ind[i] = STMT_INDICATOR_NONE;
    if constexpr (W == bwBool) {
      if (!put(TBulkKind::bkBool)) return false;
      c.tiny[i] = x.RawBoolean() ? 1 : 0;
    } else if constexpr (W == bwInt) {
      if (!put(TBulkKind::bkInt)) return false;
      c.fixed[i] = uint64_t(x.RawInt64());
    } else if constexpr (W == bwUInt) {
      if (!put(TBulkKind::bkUInt)) return false;
      c.fixed[i] = x.RawUInt64();
    } else if constexpr (W == bwDouble) {
      const double d = x.RawDouble();
      // A NaN or infinity is not bound; the whole execution falls back to texts.
      if (!std::isfinite(d) || !put(TBulkKind::bkDouble)) return false;
      std::memcpy(&c.fixed[i], &d, sizeof d);
    } else if constexpr (W == bwBcd || W == bwCurrency || W == bwTime) {
      // Values are written back to back into the text buffer reserved above, so their addresses do
      // not move while later rows are written.
      char* out = c.text.data.get() + c.text.used;
      size_t n;
      if constexpr (W == bwBcd) {
        n = MySQLWriteBcd(out, x.RawBcd());
      } else {
        bulkScratch_.clear();
        if constexpr (W == bwCurrency) MySQLAppendCurrency(bulkScratch_, x.RawInt64());
        else MySQLAppendTime(bulkScratch_, QKTimeStampToMSecs(ValueTimeStamp(x)));
        // A time literal's quotes are not part of its value.
        std::string_view t = bulkScratch_;
        // A quoted literal of 10 characters, for example, becomes its 8 inner characters.
        if (W == bwTime && t.size() >= 2) t = t.substr(1, t.size() - 2);
        n = t.size();
        std::memcpy(out, t.data(), n);
      }
      if (!put(W == bwTime ? TBulkKind::bkText : TBulkKind::bkDecimal)) return false;
      c.ptrs[i] = out;
      c.lens[i] = static_cast<unsigned long>(n);
      c.text.used += n;
    } else if constexpr (W == bwText || W == bwBytes) {
      const std::string_view b = x.StrView();
      // An empty text is sent as NULL only under StrsEmpty2Null, as AppendParam does.
      if (b.empty() && strsEmpty2Null_) {
        c.ind[i] = STMT_INDICATOR_NULL;
        continue;
      }
      if (!put(W == bwText ? TBulkKind::bkText : TBulkKind::bkBytes)) return false;
      // The pointer aims into the parameter's own value, so the values must stay unchanged until
      // the execution ends.
      c.ptrs[i] = b.data();
      c.lens[i] = static_cast<unsigned long>(b.size());
    } else if constexpr (W == bwDateStamp || W == bwDateTimeStamp) {
      if (!BulkTime(c, i, W == bwDateStamp ? TBulkKind::bkDate : TBulkKind::bkDateTime, x.RawTimeStamp()))
        return false;
    } else if constexpr (W == bwDateCal || W == bwDateTimeCal) {
      if (!BulkTime(c, i, W == bwDateCal ? TBulkKind::bkDate : TBulkKind::bkDateTime,
                    QKCalendarToTimeStamp(x.RawDouble())))
        return false;
    }
  }
  return true;
}

// Row i of column c from parameter p, decided as AppendParam decides the
// literal. False when the value cannot go bound (its text path raises the
// right error) or its kind differs from the column's earlier rows.
bool TQKPhysMySQLCommand::BulkCell(const TQKParam& p, int32_t row, TBulkColumn& c, size_t i) {
  // The indicator starts at NONE; the null lambda turns it to NULL.
  const TQKValue& v = p.Cell(row);
  c.ind[i] = STMT_INDICATOR_NONE;
  auto setKind = [&](TBulkKind k) { return SetBulkKind(c, k); };
  auto null = [&] {
    c.ind[i] = STMT_INDICATOR_NULL;
    return true;
  };
  auto view = [&](TBulkKind k, std::string_view b) {
    if (b.empty() && strsEmpty2Null_) return null();
    if (!setKind(k)) return false;
    c.ptrs[i] = b.data();
    c.lens[i] = static_cast<unsigned long>(b.size());
    return true;
  };
  // A value written into the arena; a literal's quotes are not part of it.
  const size_t at = bulkArena_.size();
  // at is where this value starts in bulkArena_. The lambda records the value's offset, never a
  // pointer, because the arena may move as later values are appended.
  auto arena = [&](TBulkKind k, bool quoted = false) {
    size_t from = at, to = bulkArena_.size();
    if (quoted && to - from >= 2) {
      ++from;
      --to;
    }
    // Offsets are kept as 32-bit numbers, so an arena beyond that range refuses binding.
    if (!setKind(k) || bulkArena_.size() > UINT32_MAX) return false;
    c.inArena.emplace_back(uint32_t(i), uint32_t(from));
    c.lens[i] = static_cast<unsigned long>(to - from);
    return true;
  };
  // An empty value is NULL whatever the column's kind, and it does not set the kind.
  if (v.IsEmpty()) return null();
  const TQKFieldType ft = p.DataType;
  if (IsBinaryFieldType(ft) || v.Kind() == vkBytes) {
    // Bytes and narrow strings are bound in place; other values under a binary type are converted
    // into the arena.
    if (v.Kind() == vkBytes || v.Kind() == vkString) return view(TBulkKind::bkBytes, v.StrView());
    std::string b = v.AsBytes();
    if (b.empty() && strsEmpty2Null_) return null();
    bulkArena_ += b;
    return arena(TBulkKind::bkBytes);
  }
  auto time = [&](TBulkKind k, const TQKTimeStamp& ts) { return BulkTime(c, i, k, ts); };
  switch (ft) {
    case ftDate:
      return time(TBulkKind::bkDate, ValueTimeStamp(v));
    case ftTime:
      // Times are bound as the text of their literal without the quotes, since no MYSQL_TIME is
      // built for them.
      MySQLAppendTime(bulkArena_, QKTimeStampToMSecs(ValueTimeStamp(v)));
      return arena(TBulkKind::bkText, true);
    case ftDateTime:
    case ftTimeStamp:
      return time(TBulkKind::bkDateTime, ValueTimeStamp(v));
    case ftBoolean:
      if (!setKind(TBulkKind::bkBool)) return false;
      c.tiny[i] = v.AsBoolean() ? 1 : 0;
      return true;
    default:
      break;
  }
  switch (v.Kind()) {
    case vkBoolean:
      if (!setKind(TBulkKind::bkBool)) return false;
      c.tiny[i] = v.AsBoolean() ? 1 : 0;
      return true;
    case vkSByte: case vkInt16: case vkInt32: case vkInt64:
      if (!setKind(TBulkKind::bkInt)) return false;
      c.fixed[i] = uint64_t(v.AsInt64());
      return true;
    case vkByte: case vkUInt16: case vkUInt32: case vkUInt64:
      if (!setKind(TBulkKind::bkUInt)) return false;
      c.fixed[i] = v.AsUInt64();
      return true;
    case vkDouble: {
      const double d = v.AsDouble();
      if (!std::isfinite(d) || !setKind(TBulkKind::bkDouble)) return false;
      std::memcpy(&c.fixed[i], &d, sizeof d);
      return true;
    }
    case vkCurrency:
      MySQLAppendCurrency(bulkArena_, v.AsCurrency());
      return arena(TBulkKind::bkDecimal);
    case vkBCD:
      MySQLAppendBcd(bulkArena_, v.AsBcd());
      return arena(TBulkKind::bkDecimal);
    case vkTimeStamp:
    case vkDateTime:
      return time(TBulkKind::bkDateTime, ValueTimeStamp(v));
    case vkString:
      return view(TBulkKind::bkText, v.StrView());
    case vkWideString:
    case vkGUID: {
      std::string s = v.AsString();
      if (s.empty() && strsEmpty2Null_) return null();
      bulkArena_ += s;
      return arena(TBulkKind::bkText);
    }
    default:
      return false;
  }
}

bool TQKPhysMySQLCommand::RunBulk(int32_t first, int32_t end, TQKPhysExecuteResult& res) {
  TMySQLSession& session = Session();
  // A false return lets the caller use texts. Once the statement is prepared and the values fill,
  // it returns true after sending every row.
  if (!session.BulkSupported() || bulkRefused_ || active_.empty()) return false;
  // Prepared once and reused across executions while it belongs to the current session and stays
  // valid.
  if (!bulk_ || !bulk_->BelongsTo(session) || !bulk_->Valid()) {
    bulk_ = std::make_unique<TMySQLStatement>(session);
    if (!bulk_->Prepare(plan_.text, Ctx()) || bulk_->ParamCount() != active_.size()) {
      // The server cannot take this text as a prepared statement (or counts
      // its markers differently): texts it is, for the command's life.
      bulk_.reset();
      bulkRefused_ = true;
      return false;
    }
  }

  // Fill the columns (capacities are kept between executions).
  const size_t rows = size_t(end - first);
  const size_t ncols = active_.size();
  bulkCols_.resize(ncols);
  bulkArena_.clear();
  // Rows are counted from first: for first 10 and end 15, bulkRows_ is 5 and local row r is
  // parameter row first + r.
  bulkRows_ = rows;
  for (size_t j = 0; j < ncols; ++j)
    if (!FillBulkColumn(*active_[j], first, bulkCols_[j], true)) return false;
  // All columns are filled, so the arena no longer grows: offsets are turned into pointers now.
  for (TBulkColumn& c : bulkCols_)
    for (const auto& [i, off] : c.inArena) c.ptrs[i] = bulkArena_.data() + off;

  // Executions no larger than max_allowed_packet (estimated generously:
  // every value with its length prefix, type and indicator bytes).
  const size_t maxBytes = mconn_.MaxStatementBytes();
  // One bind per column, re-aimed at each batch's first row.
  binds_.resize(ncols);
  size_t row = 0;
  while (row < rows) {
    // The batch estimate starts at 64 bytes plus 4 per column. Each row adds 1 byte, plus 10 bytes
    // per column, plus the value's length for non-NULL values of kinds ordered at or after bkDate.
    // Three columns give 76 bytes; a row of two integers and a 20-byte text adds 1 + 10 + 10 + 30
    // = 51.
    size_t next = row, bytes = 64 + 4 * ncols;
    while (next < rows) {
      size_t rowBytes = 1;
      for (const TBulkColumn& c : bulkCols_)
        rowBytes += 10 + (c.ind[next] == STMT_INDICATOR_NONE && c.kind >= TBulkKind::bkDate ? size_t(c.lens[next]) : 0);
      // A batch always takes at least one row, even when that row alone exceeds maxBytes.
      if (next > row && bytes + rowBytes > maxBytes) break;
      bytes += rowBytes;
      ++next;
    }
    for (size_t j = 0; j < ncols; ++j) {
      TBulkColumn& c = bulkCols_[j];
      MYSQL_BIND& b = binds_[j];
      std::memset(&b, 0, sizeof b);
      // The indicator array is offset by row, so each batch sees its own slice of every column.
      b.u.indicator = c.ind.data() + row;
      switch (c.kind) {
        case TBulkKind::bkNone:  // every row NULL
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case TBulkKind::bkBool:
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = c.tiny.data() + row;
          break;
        case TBulkKind::bkInt:
        case TBulkKind::bkUInt:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.is_unsigned = c.kind == TBulkKind::bkUInt;
          b.buffer = c.fixed.data() + row;
          break;
        case TBulkKind::bkDouble:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = c.fixed.data() + row;
          break;
        case TBulkKind::bkDate:
        case TBulkKind::bkDateTime:
          // Time values go as an array of pointers to MYSQL_TIME.
          b.buffer_type = c.kind == TBulkKind::bkDate ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
          // Time columns pass the row's slice of the pointer array built by BulkTime.
          b.buffer = c.ptrs.data() + row;
          break;
        case TBulkKind::bkText:
        case TBulkKind::bkDecimal:
        case TBulkKind::bkBytes:
          b.buffer_type = c.kind == TBulkKind::bkText      ? MYSQL_TYPE_STRING
                          : c.kind == TBulkKind::bkDecimal ? MYSQL_TYPE_NEWDECIMAL
                                                           : MYSQL_TYPE_BLOB;
          b.buffer = c.ptrs.data() + row;
          b.length = c.lens.data() + row;
          break;
      }
    }
    ++statements_;
    try {
      // One execution sends next - row rows. bulkRuns_ counts only the array executions that
      // succeeded.
      const int64_t n = bulk_->ExecuteArray(binds_.data(), unsigned(next - row), Ctx(), PreparedText());
      ++bulkRuns_;
      if (n > 0) res.rowsAffected += n;
    } catch (const EMySQLNativeException& e) {
      // A transactional table stored none of these rows: run them one by
      // one as texts, so the rows before the failing one are stored and its
      // error names its row.
      if (!Replayable(e)) throw;
      // The replay runs each failed row as a text through RunRow, using the parameter row first +
      // r.
      for (size_t r = row; r < next; ++r) {
        const int64_t n = RunRow(first + int32_t(r));
        if (n > 0) res.rowsAffected += n;
        ++res.processed;
      }
    }
    // After each batch the processed count is the number of local rows sent so far.
    res.processed = int32_t(next);
    row = next;
  }
  // Every row has been handled; the count is set to the whole range.
  res.processed = end - first;
  return true;
}

// ---------------------------------------------------------------------------
// Describe
// ---------------------------------------------------------------------------
bool TQKPhysMySQLCommand::InternalColInfoStart(TQKPhysDataTableInfo& info) {
  // Describing opens the command when no result is open yet. The open may take the prepared path,
  // so the columns describe whichever result actually came back.
  if (!result_ && !InternalOpen()) return false;
  if (info.sourceID == 0) {
    info.sourceName = CommandText();
    info.sourceID = 1;
  }
  colCounter_ = 0;
  return true;
}

// One result field per call, in order. colCounter_ becomes the column's 1-based source ID that
// PrepareWriter later maps back to the field.
bool TQKPhysMySQLCommand::InternalColInfoGet(TQKPhysDataColumnInfo& c) {
  if (!result_ || colCounter_ >= result_->FieldCount()) return false;
  TMySQLFieldInfo f;
  result_->Fields(colCounter_).GetInfo(f);
  ++colCounter_;
  const TQKFormatOptions* fmt = FormatOptions();
  const uint32_t maxString = fmt->MaxStringSize();
  c.name = std::string(f.name);
  c.sourceID = int32_t(colCounter_);
  MySQLAppendIdentifier(c.originName, f.origName);
  // UNSIGNED_FLAG decides the signed or unsigned storage type of the integer types below.
  const bool isUnsigned = f.flags & UNSIGNED_FLAG;
  // Binary character set (63) marks BINARY, VARBINARY and BLOB; the BINARY
  // flag alone also marks texts with a binary collation.
  const bool binary = f.charsetNr != 0 ? f.charsetNr == 63 : (f.flags & BINARY_FLAG) != 0;
  // Columns without NOT_NULL_FLAG allow NULL, and every column starts out searchable.
  if (!(f.flags & NOT_NULL_FLAG)) c.attributes.Include(caAllowNull);
  c.attributes.Include(caSearchable);
  // Auto-increment columns also allow NULL and ask to be read again after an insert.
  if (f.flags & AUTO_INCREMENT_FLAG) {
    c.attributes.Include(caAutoInc);
    c.attributes.Include(caAllowNull);
    c.forceAddOpts.Include(coAfterInsChanged);
  }
  auto text = [&](bool fixed) {
    // A text or byte column longer than MaxStringSize becomes a memo or blob and is no longer
    // searchable. A length of 1000 with a maximum of 255, for example, gives dtMemo for a text and
    // dtBlob for binary data.
    if (f.length > maxString) {
      c.dataType = binary ? dtBlob : dtMemo;
      c.attributes.Include(caBlobData);
      c.attributes.Exclude(caSearchable);
    } else {
      c.dataType = binary ? dtByteString : dtAnsiString;
      c.size = int64_t(f.length);
      if (fixed) c.attributes.Include(caFixedLen);
    }
  };
  switch (f.type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: {
      // Decimals without a scale become an integer type when QKMySQLDecimalIntType finds one for
      // their digit count.
      const uint32_t digits = MySQLDecimalPrecision(f.length, f.decimals, isUnsigned);
      TQKDataType it = f.decimals == 0 ? QKMySQLDecimalIntType(digits, isUnsigned) : dtUnknown;
      if (it != dtUnknown) {
        c.dataType = it;
      } else {
        c.precision = int32_t(digits);
        c.scale = int32_t(f.decimals);
        // Other decimals are dtBCD unless their precision or scale is beyond the format limits,
        // which gives dtFmtBCD.
        c.dataType = c.scale > fmt->MaxBcdScale() || c.precision > fmt->MaxBcdPrecision() ? dtFmtBCD : dtBCD;
      }
      break;
    }
    case MYSQL_TYPE_TINY: c.dataType = isUnsigned ? dtByte : dtSByte; break;
    case MYSQL_TYPE_SHORT: c.dataType = isUnsigned ? dtUInt16 : dtInt16; break;
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24: c.dataType = isUnsigned ? dtUInt32 : dtInt32; break;
    case MYSQL_TYPE_LONGLONG: c.dataType = isUnsigned ? dtUInt64 : dtInt64; break;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      c.dataType = dtDouble;
      // A decimal count of 31 or more gives scale 0.
      c.scale = f.decimals < 31 ? int32_t(f.decimals) : 0;
      break;
    // A column of NULL type is an integer when the numeric flag is set, and a text otherwise.
    case MYSQL_TYPE_NULL: c.dataType = (f.flags & NUM_FLAG) ? dtInt32 : dtAnsiString; break;
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      c.dataType = dtDateTimeStamp;
      // TIMESTAMP columns are marked as row versions and always allow NULL.
      c.attributes.Include(caRowVersion);
      c.attributes.Include(caAllowNull);
      break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: c.dataType = dtDate; break;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: c.dataType = dtTime; break;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2: c.dataType = dtDateTime; break;
    // YEAR is stored as a 16-bit unsigned number.
    case MYSQL_TYPE_YEAR: c.dataType = dtUInt16; break;
    case MYSQL_TYPE_BIT:
      // BIT(1) is a flag; wider BIT values are their bytes.
      if (f.length <= 1) {
        c.dataType = dtBoolean;
      } else {
        c.dataType = dtByteString;
        // Wider BIT values are sized in whole bytes: BIT(12) gives (12 + 7) / 8 = 2 bytes.
        c.size = int64_t((f.length + 7) / 8);
      }
      break;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      text(false);
      if (c.dataType == dtByteString || c.dataType == dtAnsiString) break;
      break;
    case MYSQL_TYPE_STRING: text(true); break;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_JSON: text(false); break;
    default: c.dataType = dtUnknown; break;
  }
  // Any blob type that the switch produced is excluded from searches, whatever the branch set.
  if (QKIsBlobType(c.dataType)) c.attributes.Exclude(caSearchable);
  return true;
}

// ---------------------------------------------------------------------------
// Fetch
// ---------------------------------------------------------------------------
int32_t TQKPhysMySQLCommand::InternalFetchRowSet(TQKDatSTable* table, TQKDatSRow*, int32_t rowCount) {
  // No result, or a row count of zero or less, fetches nothing. A null table skips rows without
  // storing them.
  if (!result_ || rowCount <= 0) return 0;
  if (IsMetaInfo()) return FetchCatalog(table, rowCount);
  if (binary_) return FetchBinary(table, rowCount);
  return FetchData(table, rowCount);
}

// Maps each storage column to its result field, once per target table. Texts and bytes (slot 0)
// are written indirectly from the row pointer arrays. Other kinds are parsed into a per-column
// buffer of slot bytes per row.
bool TQKPhysMySQLCommand::PrepareWriter(TQKDatSTable* table) {
  writer_.reset();
  fetchCols_.clear();
  writerTable_ = table;
  const unsigned nf = result_->FieldCount();
  const TQKFetchItems items = FetchOptions()->Items();
  const TQKFormatOptions* fmt = FormatOptions();
  const bool e2n = fmt->StrsEmpty2Null();
  const bool trim = fmt->StrsTrim();
  // Rows of a streamed result are read one per block, because the client's row data lasts only
  // until the next fetch. Stored results use blocks of 256 rows.
  blockRows_ = result_->UseMode() ? 1 : kStoreBlockRows;
  const TQKDatSColumnList& cols = table->Columns();
  for (int i = 0; i < cols.Count(); ++i) {
    TQKDatSColumn* col = cols.Items(i);
    const int32_t src = col->SourceID();
    // Storage columns without a matching result field are not filled.
    if (src < 1 || unsigned(src) > nf) continue;
    TQKDataType st = col->SourceDataType();
    if (st == dtUnknown) st = col->DataType();
    // Blob and memo columns are skipped unless the fetch items include blobs.
    if ((st == dtBlob || st == dtMemo || st == dtWideMemo) && !items.Has(fiBlobs)) continue;
    TFetchColumn fc;
    fc.column = i;
    fc.source = unsigned(src - 1);
    fc.name = col->Name();
    fc.type = st;
    switch (st) {
      case dtAnsiString: case dtMemo: case dtWideString: case dtWideMemo:
        fc.kind = TCellKind::ckText;
        fc.type = dtAnsiString;
        fc.emptyToNull = e2n;
        // Right-trimming applies only to fixed-length text columns, and only when the format
        // options ask for it.
        fc.trimRight = trim && col->Attributes().Has(caFixedLen);
        break;
      case dtByteString: case dtBlob:
        fc.kind = TCellKind::ckBytes;
        fc.type = dtByteString;
        fc.emptyToNull = e2n;
        break;
      // Numbers, dates and times get an 8-byte slot per row. BCD and time-stamp values get the
      // size of their record.
      case dtBoolean: fc.kind = TCellKind::ckBool; fc.slot = 8; break;
      case dtSByte: fc.kind = TCellKind::ckInt8; fc.slot = 8; break;
      case dtInt16: fc.kind = TCellKind::ckInt16; fc.slot = 8; break;
      case dtInt32: fc.kind = TCellKind::ckInt32; fc.slot = 8; break;
      case dtInt64: fc.kind = TCellKind::ckInt64; fc.slot = 8; break;
      case dtByte: fc.kind = TCellKind::ckUInt8; fc.slot = 8; break;
      case dtUInt16: fc.kind = TCellKind::ckUInt16; fc.slot = 8; break;
      case dtUInt32: fc.kind = TCellKind::ckUInt32; fc.slot = 8; break;
      case dtUInt64: fc.kind = TCellKind::ckUInt64; fc.slot = 8; break;
      case dtDouble: fc.kind = TCellKind::ckDouble; fc.slot = 8; break;
      case dtBCD: case dtFmtBCD: fc.kind = TCellKind::ckBcd; fc.slot = sizeof(TQKBcd); break;
      case dtDate: fc.kind = TCellKind::ckDate; fc.slot = 8; break;
      case dtTime: fc.kind = TCellKind::ckTime; fc.slot = 8; break;
      case dtDateTime: fc.kind = TCellKind::ckDateTime; fc.slot = 8; break;
      case dtDateTimeStamp: fc.kind = TCellKind::ckTimeStamp; fc.slot = sizeof(TQKTimeStamp); break;
      default:
        if (QKRaiseError(Ctx(), kComponents, {col->Name()}, ecPhysColumnMapping)) throw EQKAbort();
    }
    if (fc.slot) {
      fc.values.assign(size_t(fc.slot) * blockRows_, 0);
      fc.lengths.assign(blockRows_, 0);
    }
    fetchCols_.push_back(std::move(fc));
  }
  // Laid out row by row: field i of block row r is entry r * nf + i. The strides in the binds
  // below therefore step nf entries from one row to the next.
  rowPtrs_.assign(size_t(nf) * blockRows_, nullptr);
  rowLens_.assign(size_t(nf) * blockRows_, 0);
  writer_ = std::make_unique<TQKDatSRowWriter>(*table);
  for (TFetchColumn& fc : fetchCols_) {
    TQKDatSFetchColumn b;
    b.column = fc.column;
    b.type = fc.type;
    // Indirect columns point at their field's first entry in the shared arrays. Slot columns point
    // at their own buffers.
    if (fc.slot == 0) {
      b.indirect = true;
      b.values = rowPtrs_.data() + fc.source;
      b.valueStride = sizeof(const char*) * nf;
      b.lengths = rowLens_.data() + fc.source;
      b.lengthStride = sizeof(TQKDatSLen) * nf;
    } else {
      b.values = fc.values.data();
      b.valueStride = fc.slot;
      b.lengths = fc.lengths.data();
      b.lengthStride = sizeof(TQKDatSLen);
    }
    writer_->Bind(b);
  }
  writer_->Prepare();
  // The result binds are planned after the fetch columns exist, because PlanBinary reads
  // fetchCols_.
  if (binary_) PlanBinary();
  return true;
}

// ---------------------------------------------------------------------------
// Binary rows of a prepared statement
// ---------------------------------------------------------------------------

char* TQKPhysMySQLCommand::TArena::Room(size_t n) {
  // Room grows to at least double the capacity and keeps the bytes used so far. With cap 1000,
  // used 900 and n 300, it grows to 2000. It returns the write position but does not advance used;
  // callers do that.
  if (used + n > cap) {
    const size_t want = std::max(used + n, cap * 2);
    std::unique_ptr<char[]> grown(new char[want]);
    if (used) std::memcpy(grown.get(), data.get(), used);
    data = std::move(grown);
    cap = want;
  }
  return data.get() + used;
}

void TQKPhysMySQLCommand::PlanBinary() {
  const unsigned nf = result_->FieldCount();
  // Buffers keep their capacity from open to open.
  binCols_.resize(nf);
  // Result fields no storage column reads stay bnSkip and are bound for their length only.
  for (TBinColumn& b : binCols_) b.kind = TBinKind::bnSkip;
  for (const TFetchColumn& fc : fetchCols_) {
    TBinColumn& b = binCols_[fc.source];
    const bool planned = b.kind != TBinKind::bnSkip;
    TMySQLFieldInfo f;
    result_->Fields(fc.source).GetInfo(f);
    // Numbers and times arrive in binary where the storage type is the
    // field's own; everything else as the value's bytes, read by the text
    // path's rules (decimals, floats and bits come as the server's text).
    TBinKind want = TBinKind::bnText;
    switch (fc.kind) {
      case TCellKind::ckInt8: case TCellKind::ckInt16: case TCellKind::ckInt32: case TCellKind::ckInt64:
      case TCellKind::ckUInt8: case TCellKind::ckUInt16: case TCellKind::ckUInt32: case TCellKind::ckUInt64:
        if (f.type == MYSQL_TYPE_TINY || f.type == MYSQL_TYPE_SHORT || f.type == MYSQL_TYPE_LONG ||
            f.type == MYSQL_TYPE_INT24 || f.type == MYSQL_TYPE_LONGLONG || f.type == MYSQL_TYPE_YEAR)
          want = TBinKind::bnInt;
        break;
      case TCellKind::ckDouble:
        if (f.type == MYSQL_TYPE_DOUBLE) want = TBinKind::bnDouble;
        break;
      case TCellKind::ckDate:
        if (f.type == MYSQL_TYPE_DATE || f.type == MYSQL_TYPE_NEWDATE) want = TBinKind::bnTime;
        break;
      case TCellKind::ckTime:
        if (f.type == MYSQL_TYPE_TIME) want = TBinKind::bnTime;
        break;
      case TCellKind::ckDateTime: case TCellKind::ckTimeStamp:
        if (f.type == MYSQL_TYPE_DATETIME || f.type == MYSQL_TYPE_TIMESTAMP) want = TBinKind::bnTime;
        break;
      default:
        break;
    }
    // Values whose declared length is above kShortValueBytes are not given a buffer of their size;
    // they are copied on demand by LongValue.
    if (want == TBinKind::bnText && f.length > kShortValueBytes) want = TBinKind::bnLong;
    if (planned && b.kind != want) {
      // Two storage columns read one result column differently: its bytes
      // serve both.
      want = f.length > kShortValueBytes ? TBinKind::bnLong : TBinKind::bnText;
    }
    // The last planning of a shared field wins, unless the two kinds disagree, in which case the
    // field falls back to bytes as planned above.
    b.kind = want;
    b.isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
    // Time buffers start cleared of their type; the fetch fills them.
    if (want == TBinKind::bnTime) b.time.time_type = MYSQL_TIMESTAMP_NONE;
    // Text buffers hold the declared length, at least 64 bytes, plus one. A field of length 20
    // gets 65 bytes.
    if (want == TBinKind::bnText) b.buf.resize(size_t(std::max<uint64_t>(f.length, 64)) + 1);
  }
  resultBinds_.resize(nf);
  for (unsigned i = 0; i < nf; ++i) {
    TBinColumn& b = binCols_[i];
    MYSQL_BIND& m = resultBinds_[i];
    std::memset(&m, 0, sizeof m);
    m.length = &b.length;
    m.is_null = &b.isNull;
    m.error = &b.error;
    switch (b.kind) {
      case TBinKind::bnInt:
        m.buffer_type = MYSQL_TYPE_LONGLONG;
        m.is_unsigned = b.isUnsigned;
        m.buffer = &b.num;
        m.buffer_length = sizeof b.num;
        break;
      case TBinKind::bnDouble:
        m.buffer_type = MYSQL_TYPE_DOUBLE;
        m.buffer = &b.num;
        m.buffer_length = sizeof b.num;
        break;
      case TBinKind::bnTime:
        m.buffer_type = MYSQL_TYPE_DATETIME;
        m.buffer = &b.time;
        m.buffer_length = sizeof b.time;
        break;
      case TBinKind::bnText:
        m.buffer_type = MYSQL_TYPE_STRING;
        m.buffer = b.buf.data();
        m.buffer_length = static_cast<unsigned long>(b.buf.size());
        break;
      case TBinKind::bnSkip:
      case TBinKind::bnLong:
        // Only the length: the value is copied by LongValue (or not at all).
        m.buffer_type = MYSQL_TYPE_STRING;
        break;
    }
  }
  // One offset per field and block row. FetchBinary records where each long value sits in the
  // arena.
  offsets_.assign(resultBinds_.size() * blockRows_, 0);
  select_->BindResult(resultBinds_.data(), Ctx());
  // Many rows with long values read faster as texts: the next opens of this
  // text (without parameters, whose description must stay) send it so.
  const bool longValues = std::any_of(fetchCols_.begin(), fetchCols_.end(), [&](const TFetchColumn& fc) {
    return binCols_[fc.source].kind == TBinKind::bnLong;
  });
  // More than four rows with long values mark this marker-free text, so the connection's next
  // opens send it as a text.
  if (longValues && plan_.markers.empty() && select_->RowCount() > kLongRowsForTexts)
    mconn_.PreferTexts(plan_.text);
}

// Reserves the value's length at arena_.used and returns that offset without advancing used.
// FetchBinary advances it to keep the value for the block. BinaryCell parses the value at once, so
// the next value may overwrite it.
size_t TQKPhysMySQLCommand::LongValue(TBinColumn& b, unsigned source) {
  const size_t n = b.length;
  const size_t off = arena_.used;
  char* p = arena_.Room(n);
  // An empty value needs no copy; its offset is still returned.
  if (n == 0) return off;
  // A text value that fit its bound buffer is copied from there, with no second round trip to the
  // client library.
  if (b.kind == TBinKind::bnText && n <= b.buf.size()) {
    std::memcpy(p, b.buf.data(), n);
    return off;
  }
  // Otherwise the whole value is fetched from offset 0 straight into the reserved arena space.
  MYSQL_BIND m;
  std::memset(&m, 0, sizeof m);
  unsigned long got = 0;
  my_bool isNull = 0, error = 0;
  m.buffer_type = MYSQL_TYPE_STRING;
  m.buffer = p;
  m.buffer_length = static_cast<unsigned long>(n);
  m.length = &got;
  m.is_null = &isNull;
  m.error = &error;
  select_->FetchColumn(m, source, 0, Ctx());
  return off;
}

namespace {

// Where one fetched value goes: its slot in the column's block and its
// length. The text and the binary rows store dates and times through the
// same steps, so both paths keep the same values.
struct TCellOut {
  // The slot and length of one row in one fetch column. Both parse paths write through it.
  uint8_t* slot;
  TQKDatSLen& len;

  template <class T>
  bool Put(const T& v) const {
    std::memcpy(slot, &v, sizeof v);
    len = TQKDatSLen(sizeof v);
    return true;
  }
  bool Null() const {
    len = QK_DATS_NULL_DATA;
    return true;
  }
  // A date as its day number; NULL for a zero or impossible date.
  bool Date(const TMySQLDateTime& d) const {
    // A zero date, or one that is not a calendar date, is stored as NULL, not as an error.
    if (d.IsZero() || !QKIsValidDate(d.year, d.month, d.day)) return Null();
    return Put(int32_t(QKEncodeDayNumber(d.year, d.month, d.day)));
  }
  // A time in milliseconds; false when it does not fit the cell.
  bool Time(const TMySQLTime& t) const {
    const int64_t ms = t.TotalMSecs();
    // A time that does not fit in 32-bit milliseconds fails the column mapping. The largest MySQL
    // time, 838:59:59, is 3 020 399 000 ms, beyond 2 147 483 647.
    if (ms < INT32_MIN || ms > INT32_MAX) return false;
    return Put(int32_t(ms));
  }
  // A date-time as a time stamp or a date-time number; NULL for a zero or
  // impossible one.
  bool DateTime(const TMySQLDateTime& d, bool asStamp) const {
    // A zero date-time is stored as NULL.
    if (d.IsZero()) return Null();
    // A valid value whose microseconds do not round up into the next
    // second is its own record (what MySQLToTimeStamp's normalising gives
    // it); others go through it.
    if (d.micro < 999500 && d.hour < 24 && d.minute < 60 && d.second < 60 &&
        QKIsValidDate(d.year, d.month, d.day)) {
      // Microseconds are rounded to milliseconds: 123456 gives (123456 + 500) / 1000 = 123. Values
      // from 999500 upward go through MySQLToTimeStamp instead.
      const uint32_t ms = (d.micro + 500) / 1000;
      if (asStamp) {
        TQKTimeStamp ts;
        ts.year = int16_t(d.year);
        ts.month = d.month;
        ts.day = d.day;
        ts.hour = d.hour;
        ts.minute = d.minute;
        ts.second = d.second;
        ts.fraction = ms;
        return Put(ts);
      }
      const int64_t day = QKEncodeDayNumber(d.year, d.month, d.day);
      // A date-time number counts milliseconds: the day number times the milliseconds per day,
      // plus the time of day in milliseconds.
      return Put(double(day * QK_MSECS_PER_DAY + ((int64_t(d.hour) * 60 + d.minute) * 60 + d.second) * 1000 + ms));
    }
    const TQKTimeStamp ts = MySQLToTimeStamp(d);
    if (!QKIsValidTimeStamp(ts)) return Null();
    return asStamp ? Put(ts) : Put(QKTimeStampToDateTime(ts));
  }
};

// An integer of the binary row into the storage width; false when it does
// not fit (the text path's parse fails the same way).
template <class T>
bool PutInt(uint8_t* slot, TQKDatSLen& len, bool isUnsigned, uint64_t raw) {
  // Unsigned fields are range-checked as unsigned values; signed fields are first read as int64.
  // An UNSIGNED 300 does not fit int8_t and fails; a signed -1 fits.
  T v;
  if (isUnsigned) {
    if (!std::in_range<T>(raw)) return false;
    v = T(raw);
  } else {
    const int64_t s = int64_t(raw);
    if (!std::in_range<T>(s)) return false;
    v = T(s);
  }
  std::memcpy(slot, &v, sizeof v);
  len = TQKDatSLen(sizeof v);
  return true;
}

}  // namespace

// Converts one bound result value into storage row r. A false return makes FetchBinary raise a
// column mapping error, as a failed text parse does.
bool TQKPhysMySQLCommand::BinaryCell(TFetchColumn& c, TBinColumn& b, size_t r) {
  // The slot is row r of the column's block buffer.
  uint8_t* slot = c.values.data() + size_t(c.slot) * r;
  TQKDatSLen& len = c.lengths[r];
  const TCellOut out{slot, len};
  switch (b.kind) {
    case TBinKind::bnInt:
      switch (c.kind) {
        case TCellKind::ckInt8: return PutInt<int8_t>(slot, len, b.isUnsigned, b.num);
        case TCellKind::ckInt16: return PutInt<int16_t>(slot, len, b.isUnsigned, b.num);
        case TCellKind::ckInt32: return PutInt<int32_t>(slot, len, b.isUnsigned, b.num);
        case TCellKind::ckInt64: return PutInt<int64_t>(slot, len, b.isUnsigned, b.num);
        case TCellKind::ckUInt8: return PutInt<uint8_t>(slot, len, b.isUnsigned, b.num);
        case TCellKind::ckUInt16: return PutInt<uint16_t>(slot, len, b.isUnsigned, b.num);
        case TCellKind::ckUInt32: return PutInt<uint32_t>(slot, len, b.isUnsigned, b.num);
        case TCellKind::ckUInt64: return PutInt<uint64_t>(slot, len, b.isUnsigned, b.num);
        default: return false;
      }
    case TBinKind::bnDouble: {
      double d;
      std::memcpy(&d, &b.num, sizeof d);
      return out.Put(d);
    }
    case TBinKind::bnTime: {
      const MYSQL_TIME& t = b.time;
      if (c.kind == TCellKind::ckTime) {
        // For example, one day and 26 hours keep 26 hours, while one day and 2 hours become 26.
        TMySQLTime v;
        v.negative = t.neg != 0;
        // Connector/C counts the days into the hours and may leave the days
        // set as well; a client that does not count them leaves hours < 24.
        v.hours = t.hour >= t.day * 24 ? t.hour : t.day * 24 + t.hour;
        v.minute = uint8_t(t.minute);
        v.second = uint8_t(t.second);
        v.micro = uint32_t(t.second_part);
        return out.Time(v);
      }
      TMySQLDateTime d;
      d.year = int32_t(t.year);
      d.month = uint8_t(t.month);
      d.day = uint8_t(t.day);
      if (c.kind == TCellKind::ckDate) return out.Date(d);
      d.hour = uint8_t(t.hour);
      d.minute = uint8_t(t.minute);
      d.second = uint8_t(t.second);
      d.micro = uint32_t(t.second_part);
      return out.DateTime(d, c.kind == TCellKind::ckTimeStamp);
    }
    case TBinKind::bnText:
    case TBinKind::bnLong: {
      // The value's bytes, parsed as the text path parses them.
      if (b.kind == TBinKind::bnText && b.length <= b.buf.size()) return ParseCell(c, r, b.buf.data(), b.length);
      // A text longer than its buffer, or a long value, is first copied into the arena by
      // LongValue and then parsed there.
      const size_t off = LongValue(b, c.source);
      return ParseCell(c, r, arena_.data.get() + off, b.length);
    }
    default:
      return false;
  }
}

int32_t TQKPhysMySQLCommand::FetchBinary(TQKDatSTable* table, int32_t rowCount) {
  IQKUnknown* ctx = Ctx();
  // Skipping without a table: when no writer was planned, the results are bound with every field
  // skipped, so the fetch reads lengths only.
  if (!table) {
    if (!writer_) {
      // Rows skipped unread: every column bound to its length only.
      fetchCols_.clear();
      PlanBinary();
    }
    int32_t n = 0;
    while (n < rowCount && select_->Fetch(ctx)) ++n;
    return n;
  }
  // The writer is rebuilt when the target table changes. That also replans the result binds.
  if (!writer_ || writerTable_ != table) PrepareWriter(table);
  const unsigned nf = result_->FieldCount();
  int32_t total = 0;
  bool end = false;
  while (total < rowCount && !end) {
    // Each block holds at most blockRows_ rows and no more than are still wanted.
    const size_t want = std::min<size_t>(blockRows_, size_t(rowCount - total));
    size_t got = 0;
    // Every block reuses the arena from its start.
    arena_.used = 0;
    // A block also ends once its long values fill kArenaBlockBytes, so the arena stays near a
    // mebibyte.
    while (got < want && arena_.used < kArenaBlockBytes) {
      if (!select_->Fetch(ctx)) {
        end = true;
        break;
      }
      // This row's entries in the row-by-row length and offset arrays.
      TQKDatSLen* lp = rowLens_.data() + got * nf;
      size_t* op = offsets_.data() + got * nf;
      for (TFetchColumn& c : fetchCols_) {
        TBinColumn& b = binCols_[c.source];
        if (c.slot != 0) {
          if (b.isNull) {
            c.lengths[got] = QK_DATS_NULL_DATA;
          } else if (!BinaryCell(c, b, got)) {
            if (QKRaiseError(ctx, kComponents, {c.name}, ecPhysColumnMapping)) throw EQKAbort();
          }
          continue;
        }
        TQKDatSLen& l = lp[c.source];
        if (b.isNull) {
          l = QK_DATS_NULL_DATA;
          continue;
        }
        // Indirect values are copied into the arena even when they fit their bound buffer, so each
        // row keeps its own bytes until the block is appended.
        const size_t off = LongValue(b, c.source);
        // Advancing used keeps the value in place for the rest of the block.
        arena_.used += b.length;
        op[c.source] = off;
        l = TQKDatSLen(b.length);
        // Trailing spaces are dropped only from the length, not from the stored bytes.
        if (c.trimRight) {
          const char* p = arena_.data.get() + off;
          while (l > 0 && p[l - 1] == ' ') --l;
        }
        if (l == 0 && c.emptyToNull) l = QK_DATS_NULL_DATA;
      }
      ++got;
    }
    // A fetch that returns no row ends the loop without an empty Append.
    if (got == 0) break;
    // The arena is complete for the block: its values' addresses now.
    const char* base = arena_.data.get();
    for (const TFetchColumn& c : fetchCols_) {
      if (c.slot != 0) continue;
      for (size_t r = 0; r < got; ++r) {
        const size_t k = r * nf + c.source;
        // The pointers are taken only now, because the arena may have moved while the block was
        // filled. NULL values get a null pointer.
        rowPtrs_[k] = rowLens_[k] == QK_DATS_NULL_DATA ? nullptr : base + offsets_[k];
      }
    }
    writer_->Append(got);
    total += int32_t(got);
  }
  return total;
}

// Parses one value's bytes into storage row r of the column. A failed parse returns false, and the
// caller raises a column mapping error.
bool TQKPhysMySQLCommand::ParseCell(TFetchColumn& c, size_t r, const char* p, size_t n) {
  uint8_t* slot = c.values.data() + size_t(c.slot) * r;
  TQKDatSLen& len = c.lengths[r];
  const TCellOut out{slot, len};
  switch (c.kind) {
    case TCellKind::ckBool: {
      // True is a byte of value 1, or a text starting with '1', 'T', 't', 'Y' or 'y'. It is stored
      // as a 16-bit -1, and false as 0.
      bool v = n > 0 && (p[0] == '\x01' || p[0] == '1' || p[0] == 'T' || p[0] == 't' || p[0] == 'Y' || p[0] == 'y');
      return out.Put(int16_t(v ? -1 : 0));
    }
    case TCellKind::ckInt8: { int8_t v; return MySQLParseInt(p, n, v) && out.Put(v); }
    case TCellKind::ckInt16: { int16_t v; return MySQLParseInt(p, n, v) && out.Put(v); }
    case TCellKind::ckInt32: { int32_t v; return MySQLParseInt(p, n, v) && out.Put(v); }
    case TCellKind::ckInt64: { int64_t v; return MySQLParseInt(p, n, v) && out.Put(v); }
    case TCellKind::ckUInt8: { uint8_t v; return MySQLParseInt(p, n, v) && out.Put(v); }
    case TCellKind::ckUInt16: { uint16_t v; return MySQLParseInt(p, n, v) && out.Put(v); }
    case TCellKind::ckUInt32: { uint32_t v; return MySQLParseInt(p, n, v) && out.Put(v); }
    case TCellKind::ckUInt64: { uint64_t v; return MySQLParseInt(p, n, v) && out.Put(v); }
    case TCellKind::ckDouble: { double v; return MySQLParseDouble(p, n, v) && out.Put(v); }
    case TCellKind::ckBcd: {
      TQKBcd v;
      return MySQLParseDecimal(p, n, v) && out.Put(v);
    }
    case TCellKind::ckDate: {
      TMySQLDateTime d;
      return MySQLParseDate(p, n, d) && out.Date(d);
    }
    case TCellKind::ckTime: {
      TMySQLTime t;
      return MySQLParseTime(p, n, t) && out.Time(t);
    }
    case TCellKind::ckDateTime:
    case TCellKind::ckTimeStamp: {
      TMySQLDateTime d;
      return MySQLParseDateTime(p, n, d) && out.DateTime(d, c.kind == TCellKind::ckTimeStamp);
    }
    default: return false;
  }
}

// Text rows: indirect columns point straight into the client's row data, and other kinds are
// parsed into their slots.
int32_t TQKPhysMySQLCommand::FetchData(TQKDatSTable* table, int32_t rowCount) {
  IQKUnknown* ctx = Ctx();
  // Without a table the rows are read and dropped; the count still tells how many were skipped.
  if (!table) {
    int32_t n = 0;
    while (n < rowCount && result_->Fetch(ctx)) ++n;
    return n;
  }
  if (!writer_ || writerTable_ != table) PrepareWriter(table);
  const unsigned nf = result_->FieldCount();
  int32_t total = 0;
  while (total < rowCount) {
    // Streamed results take one row per block; stored results up to 256.
    const size_t want = std::min<size_t>(blockRows_, size_t(rowCount - total));
    size_t got = 0;
    for (; got < want; ++got) {
      if (!result_->Fetch(ctx)) break;
      const char* const* row = result_->Row();
      const unsigned long* lens = result_->Lengths();
      // Every field of the row is recorded. Indirect columns read these arrays through the strides
      // set by PrepareWriter.
      const char** ptrs = rowPtrs_.data() + got * nf;
      TQKDatSLen* lp = rowLens_.data() + got * nf;
      for (unsigned i = 0; i < nf; ++i) {
        ptrs[i] = row[i];
        lp[i] = row[i] ? TQKDatSLen(lens[i]) : QK_DATS_NULL_DATA;
      }
      for (TFetchColumn& c : fetchCols_) {
        const char* p = row[c.source];
        if (c.slot == 0) {
          TQKDatSLen& l = lp[c.source];
          // A NULL field already carries the NULL length.
          if (!p) continue;
          if (c.trimRight)
            while (l > 0 && p[l - 1] == ' ') --l;
          if (l == 0 && c.emptyToNull) l = QK_DATS_NULL_DATA;
          continue;
        }
        if (!p) {
          c.lengths[got] = QK_DATS_NULL_DATA;
          continue;
        }
        // Values that fail to parse raise a column mapping error. When the handler does not abort,
        // the row goes on with whatever the cell holds.
        if (!ParseCell(c, got, p, size_t(lens[c.source]))) {
          if (QKRaiseError(ctx, kComponents, {c.name}, ecPhysColumnMapping)) throw EQKAbort();
        }
      }
    }
    if (got > 0) writer_->Append(got);
    total += int32_t(got);
    // A short block means the result ended.
    if (got < want) break;
  }
  return total;
}

// ---------------------------------------------------------------------------
// Catalog rows
// ---------------------------------------------------------------------------
int32_t TQKPhysMySQLCommand::FetchCatalog(TQKDatSTable* table, int32_t rowCount) {
  // Reads the rows of the SHOW statement built by BuildCatalogText into the catalog's column
  // layout. The return value counts every row read, while RECNO counts only the rows kept.
  IQKUnknown* ctx = Ctx();
  const TQKPhysMetaInfoKind kind = MetaInfoKind();
  TQKPtr<IQKPhysConnectionMetadata> meta = mconn_.CreateMetadata();
  TQKPhysNameDefaults defaults{CatalogName(), SchemaName(), BaseObjectName()};
  TQKPhysParsedName name = meta->DecodeObjName(CommandText(), {nfUnquote}, &defaults);
  // Without a catalog in the name, the rows are labelled with the session's current database.
  const std::string database = name.catalog.empty() ? Session().Database() : name.catalog;
  const TQKFormatOptions* fmt = FormatOptions();
  auto text = [&](unsigned i) -> std::string {
    const char* p;
    size_t n;
    return result_->GetData(i, p, n) ? std::string(p, n) : std::string();
  };
  auto isNull = [&](unsigned i) {
    const char* p;
    size_t n;
    return !result_->GetData(i, p, n);
  };
  auto sameName = [&](const std::string& a, const std::string& b) {
    // Index names are compared by case or without it, as the metadata says quoted object names are
    // treated.
    return meta->QuotedCaseSensitiveParts().Has(npObject) ? a == b : QKSameTextNoCase(a, b);
  };
  int32_t fetched = 0;
  // Rows are read even without a table, so rowCount rows are always consumed from the result.
  while (fetched < rowCount && result_->Fetch(ctx)) {
    ++fetched;
    if (!table) continue;
    TQKDatSRow* row = table->NewRow(false);
    auto set = [&](const char* col, const TQKValue& v) {
      if (TQKDatSColumn* c = table->Columns().FindColumn(col)) row->SetValue(c->Index(), v);
    };
    bool keep = false;
    // RECNO is the next number after the rows kept so far, across all fetch calls of this open.
    const int32_t recNo = catalogRecNo_ + 1;
    set("RECNO", recNo);
    set("CATALOG_NAME", database);
    set("SCHEMA_NAME", TQKValue::Null());
    switch (kind) {
      case mkTables:
        // Table rows are kept only when the requested kinds include tables and the scopes include
        // the user's own objects.
        keep = TableKinds().Has(tkTable) && ObjectScopes().Has(osMy);
        set("TABLE_NAME", text(0));
        set("TABLE_TYPE", int32_t(1));
        set("TABLE_SCOPE", int32_t(0));
        break;
      case mkTableFields: {
        keep = true;
        // SHOW COLUMNS gives the field, type, null, key, default and extra columns in that order.
        // The type text supplies the data type, precision, scale and length.
        TQKMySQLColumnType t = QKMySQLParseColumnType(text(1), fmt->MaxBcdPrecision(), fmt->MaxBcdScale());
        TQKDataAttributes a = t.attributes;
        if (QKSameTextNoCase(text(2), "YES")) a.Include(caAllowNull);
        if (!isNull(4) && !text(4).empty()) a.Include(caDefault);
        if (QKUpperAscii(text(5)).find("AUTO_INCREMENT") != std::string::npos) {
          a.Include(caAutoInc);
          a.Include(caAllowNull);
        }
        // The type name is cut to its first 50 characters.
        std::string typeName = text(1).substr(0, 50);
        set("TABLE_NAME", name.object);
        set("COLUMN_NAME", text(0));
        set("COLUMN_POSITION", recNo);
        set("COLUMN_DATATYPE", int32_t(t.dataType));
        set("COLUMN_TYPENAME", typeName);
        set("COLUMN_ATTRIBUTES", uint32_t(a.ToBits()));
        set("COLUMN_PRECISION", t.precision);
        set("COLUMN_SCALE", t.scale);
        set("COLUMN_LENGTH", int32_t(std::min<int64_t>(t.length, INT32_MAX)));
        break;
      }
      case mkIndexes:
      case mkPrimaryKey:
      case mkIndexFields:
      case mkPrimaryKeyFields: {
        const std::string indexName = text(2);
        int16_t nonUnique = 1;
        const char* p;
        size_t n;
        if (result_->GetData(1, p, n)) MySQLParseInt(p, n, nonUnique);
        // Index type 0 is non-unique and 1 unique. A unique index named PRIMARY is type 2.
        int32_t type = nonUnique == 0 ? 1 : 0;
        if (type == 1 && QKSameTextNoCase(indexName, "PRIMARY")) type = 2;
        set("TABLE_NAME", text(0));
        set("INDEX_NAME", indexName);
        if (kind == mkIndexes || kind == mkPrimaryKey) {
          set("PKEY_NAME", type == 2 ? TQKValue(indexName) : TQKValue::Null());
          set("INDEX_TYPE", type);
          if (kind == mkPrimaryKey) {
            // Only the first PRIMARY row is kept. firstIndexName_ blocks its other columns' rows
            // for the rest of this open.
            keep = type == 2 && firstIndexName_.empty();
            if (keep) firstIndexName_ = indexName;
          } else {
            // SHOW INDEX gives one row per indexed column, so each index name is kept once,
            // compared without case.
            keep = std::none_of(seenIndexes_.begin(), seenIndexes_.end(),
                                [&](const std::string& s) { return QKSameTextNoCase(s, indexName); });
            if (keep) seenIndexes_.push_back(indexName);
          }
        } else {
          set("COLUMN_NAME", text(4));
          set("COLUMN_POSITION", int32_t(std::atoi(text(3).c_str())));
          set("SORT_ORDER", isNull(5) ? TQKValue::Null() : TQKValue(text(5)));
          set("FILTER", TQKValue::Null());
          set("INDEX_TYPE", type);
          if (kind == mkPrimaryKeyFields) {
            keep = type == 2;
          } else {
            // Index fields are kept only for the index whose name is the decoded object name.
            keep = sameName(indexName, name.object);
          }
        }
        break;
      }
      default:
        keep = false;
        break;
    }
    // Kept rows take the next record number and are added to the table; dropped rows are freed.
    if (keep) {
      ++catalogRecNo_;
      table->Rows().Add(row);
    } else {
      row->Free();
    }
  }
  return fetched;
}

}  // namespace qk
