// The MySQL command generator: MySQL's identity expression, row lock and
// savepoint statements over the generic generator. Shared, like the MySQL
// metadata, by the native MySQL driver and the ODBC driver's MySQL sources.
//
// Used by one thread at a time (see TQKPhysCommandGenerator).
#pragma once

#include "phys/nzQKPhysCmdGenerator.h"

namespace qk {

class TQKPhysMySQLCommandGenerator : public TQKPhysCommandGenerator {
 public:
  explicit TQKPhysMySQLCommandGenerator(TQKPtr<IQKPhysConnectionMetadata> metadata,
                                        TQKPhysNameDefaults defaults = {})
      : TQKPhysCommandGenerator(std::move(metadata), std::move(defaults)) {}
  std::string ClassName() const override { return "TQKPhysMySQLCommandGenerator"; }

 protected:
  std::string IdentityExpression() override { return "LAST_INSERT_ID()"; }
  // SELECT ... FROM table WHERE row FOR UPDATE: an exclusive row lock, so a
  // second client that locks the same row waits (a shared lock would let
  // both "hold" it).
  std::string LockStatement() override;
  std::string SavepointText(std::string_view name) override;
  std::string RollbackToSavepointText(std::string_view name) override;
  std::string CommitSavepointText(std::string_view name) override;
};

}  // namespace qk
