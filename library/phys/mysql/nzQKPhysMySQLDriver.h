// The MySQL driver object: the client library loaded once per driver, the
// driver's description and its connection parameters, and the registration
// function that makes the driver known to the driver manager under the
// BaseDriverID "MySQL".
//
// Thread safety: the library object is only read after construction and is
// shared by every connection of the driver.
#pragma once

#include <memory>

#include "phys/mysql/nzQKPhysMySQLWrapper.h"
#include "phys/nzQKPhysDriver.h"

namespace qk {

inline constexpr const char* QK_MYSQL_DRIVER_ID = "MySQL";

class TQKPhysMySQLDriver : public TQKPhysDriver {
 public:
  // Loads the client library named by the driver definition's VendorHome and
  // VendorLib (the default names without a definition); a library that does
  // not load raises out of the driver's creation.
  explicit TQKPhysMySQLDriver(std::shared_ptr<TQKPhysDriverHost> host);
  std::string ClassName() const override { return "TQKPhysMySQLDriver"; }

  std::string Description() override { return "MySQL Driver"; }
  int32_t ConnParamCount(IQKStanDefinition* def) override;
  TQKPhysConnParamInfo ConnParams(IQKStanDefinition* def, int32_t index) override;

  TMySQLLib& Lib() noexcept { return *lib_; }

 protected:
  ~TQKPhysMySQLDriver() override;

 private:
  std::unique_ptr<TMySQLLib> lib_;
};

// Adds the start hook that registers the MySQL driver with the process-wide
// driver manager (and the physical layer's own hooks). Idempotent; call it
// with the other layers' registration functions, before or after
// QKLibraryStart (a hook added after start runs at once).
void QKPhysMySQLRegister();

}  // namespace qk
