// Internals of the data adapter shared by its units: the parameter binding
// plan, the handler proxy that commands hold instead of the adapter, and
// the raising helpers. Never included from outside library/dapt.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dapt/nzQKDAptIntf.h"

namespace qk {

class TQKDAptTableAdapter;

// One parameter bound to a row value: the parameter's position, the row
// version, and the column path (reference columns of nested rows first, the
// value column last). Output items write the value back into the row.
struct TQKDAptBindItem {
  int32_t param = 0;
  TQKDatSRowVersion version = rvCurrent;
  bool input = true;
  bool output = false;
  std::vector<int32_t> path;
};

// The binding plan of one command: its parameter names parsed once into
// (version, column path). Valid while the command keeps the same parameter
// list and the row's table is the same.
struct TQKDAptBindPlan {
  const TQKParams* params = nullptr;
  int32_t paramCount = -1;
  const TQKDatSTable* table = nullptr;
  std::vector<TQKDAptBindItem> items;
  bool hasOutput = false;

  bool ValidFor(const TQKParams& p, const TQKDatSTable* t) const noexcept {
    return params == &p && paramCount == p.Count() && table == t;
  }
  // Parses every parameter name against `table`. Parameters naming no
  // column are left alone.
  void Build(TQKParams& p, TQKDatSTable* t, IQKStanOptions* options);
  // Fills the input parameters from the row.
  void Bind(TQKParams& p, TQKDatSRow* row) const;
  // Writes output parameters into the row (an edit in refresh mode).
  void WriteOutput(TQKParams& p, TQKDatSRow* row, bool empty) const;
};

// Parses one parameter name (any case): version and column path in `table`;
// false when it names no column. Exposed for tests.
bool QKDAptParseParamName(std::string_view name, TQKDatSTable* table, TQKDatSRowVersion& version,
                          std::vector<int32_t>& path);

// What commands hold as their mapping and error handler: it forwards to the
// adapter until the adapter cuts it loose, so commands never keep the
// adapter alive and never call into a freed one.
class TQKDAptHandlerProxy final : public TQKComObject, public IQKPhysMappingHandler, public IQKStanErrorHandler {
 public:
  explicit TQKDAptHandlerProxy(TQKDAptTableAdapter* a) noexcept : adapter_(a) {}
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKDAptHandlerProxy"; }
  TQKPhysMappingResult MapTable(const TQKPhysMappingKey& table, TQKPhysTableMapping& out) override;
  TQKPhysMappingResult MapColumn(const TQKPhysMappingKey& table, const TQKPhysMappingKey& column,
                                 TQKPhysColumnMapping& out) override;
  void HandleError(IQKStanObject* initiator, std::unique_ptr<EQKError>& exception) override;
  void Detach() noexcept;

 private:
  ~TQKDAptHandlerProxy() override = default;
  std::mutex m_;
  TQKDAptTableAdapter* adapter_;
};

// A catalogued adapter error (always throws).
[[noreturn]] void QKDAptThrow(TQKDAptError code, const TQKFmtArgs& args = {});
// Error 400 for a request and a row count.
[[noreturn]] void QKDAptThrowChanged(TQKPhysRequest request, int64_t count);
// A catalogued adapter error delivered through `initiator`'s error handler;
// returns when the handler swallowed it.
[[nodiscard]] bool QKDAptRaise(IQKUnknown* initiator, TQKDAptError code,
                               const TQKFmtArgs& args = {});

// Select-column flag 64: empty the row before refreshing it.
inline constexpr uint8_t QK_DAPT_SELECT_EMPTY_ROW = 0x40;
// The select columns that the fetch items ask for (others always).
TQKPhysSelectColumns QKDAptFetchSelectColumns(IQKStanOptions* options);

}  // namespace qk
