// The MySQL driver as one include: the driver and its registration
// (QKPhysMySQLRegister), the connection and the command. The dialect
// (metadata and generator) is shared with the ODBC driver and lives in
// phys/nzQKPhysMySQLMeta.h and phys/nzQKPhysMySQLMetaGenerator.h.
#pragma once

#include "phys/mysql/nzQKPhysMySQLCommand.h"
#include "phys/mysql/nzQKPhysMySQLConnection.h"
#include "phys/mysql/nzQKPhysMySQLDriver.h"
