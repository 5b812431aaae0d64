// The MySQL driver object and its registration.
#include "phys/mysql/nzQKPhysMySQLDriver.h"

#include <mutex>

#include "phys/mysql/nzQKPhysMySQLConnection.h"
#include "phys/nzQKPhysManager.h"

namespace qk {

namespace {
// The driver's own parameters, one for each case 0 to 10 in ConnParams. This count and the switch
// must change together.
constexpr int32_t kOwnParams = 11;

// Returns a definition value, or an empty string when the host has no definition.
std::string DefValue(const TQKPtr<IQKStanDefinition>& def, std::string_view name) {
  return def ? def->GetAsString(name) : std::string();
}
}  // namespace

TQKPhysMySQLDriver::TQKPhysMySQLDriver(std::shared_ptr<TQKPhysDriverHost> host)
    : TQKPhysDriver(host) {
  const TQKPtr<IQKStanDefinition>& def = host->Definition();
  // The library is loaded here, once per driver. Every connection then shares it through Lib().
  lib_ = std::make_unique<TMySQLLib>(DefValue(def, "VendorHome"), nullptr, DefValue(def, "VendorLib"));
}

TQKPhysMySQLDriver::~TQKPhysMySQLDriver() = default;

int32_t TQKPhysMySQLDriver::ConnParamCount(IQKStanDefinition* def) {
  // The base parameters come first, then these eleven, so every index from the base count onward
  // is the driver's own.
  return TQKPhysDriver::ConnParamCount(def) + kOwnParams;
}

TQKPhysConnParamInfo TQKPhysMySQLDriver::ConnParams(IQKStanDefinition* def, int32_t index) {
  const int32_t base = TQKPhysDriver::ConnParamCount(def);
  // Base parameters pass through unchanged, except Database, which takes login index 4, after Host
  // (2) and Port (3).
  if (index < base) {
    TQKPhysConnParamInfo p = TQKPhysDriver::ConnParams(def, index);
    if (p.name == "Database") p.loginIndex = 4;
    return p;
  }
  TQKPhysConnParamInfo p;
  auto set = [&](const char* name, const char* type, const char* dflt, int32_t login) {
    p.name = name;
    p.caption = name;
    p.type = type;
    p.defaultValue = dflt;
    p.loginIndex = login;
  };
  // Index base maps to Host, base + 1 to Port, and so on. An index past the last case returns a
  // default-constructed record.
  switch (index - base) {
    case 0: set("Host", "@S", "", 2); break;
    case 1: set("Port", "@I", "", 3); break;
    case 2: set("AutoCommit", "@L", "True", -1); break;
    case 3: set("TransIsolation", "DirtyRead;ReadCommited;RepeatableRead;Serializible", "ReadCommited", -1); break;
    case 4: set("Compress", "@L", "True", -1); break;
    case 5: set("UseSSL", "@L", "False", -1); break;
    case 6: set("LoginTimeout", "@I", "", -1); break;
    case 7: set("ResultMode", "Store;Use;Choose", "Store", -1); break;
    case 8:
      set("CharacterSet",
          "utf8mb4;big5;dec8;cp850;hp8;koi8r;latin1;latin2;swe7;ascii;ujis;sjis;cp1251;hebrew;tis620;"
          "euckr;koi8u;gb2312;greek;cp1250;gbk;latin5;armscii8;utf8;ucs2;cp866;keybcs2;macce;macroman;"
          "cp852;latin7;cp1256;cp1257;binary",
          "", -1);
      break;
    case 9: set("EnableUnicode", "@L", "False", -1); break;
    case 10: set("PreparedSelects", "@L", "True", -1); break;
    default: break;
  }
  return p;
}

void QKPhysMySQLRegister() {
  static std::once_flag once;
  // call_once makes repeated calls harmless. The base layer registers first, and the driver class
  // itself is registered only when the startup hook runs.
  std::call_once(once, [] {
    QKPhysRegister();
    QKAddStartupHook([] {
      QKPhysRegisterDriverClass(
          QKPhysMakeDriverClass<TQKPhysMySQLDriver, TQKPhysMySQLConnection>(QK_MYSQL_DRIVER_ID));
    });
  });
}

}  // namespace qk
