// The ODBC driver base: the statement layer (statements, variables, page
// buffers and type tables), the driver, connection and command bases and
// the dialect objects every ODBC driver builds on.
#pragma once

#include "phys/odbc/nzQKPhysODBCStatement.h"
#include "phys/odbc/nzQKPhysODBCTypes.h"
#include "phys/odbc/nzQKPhysODBCVariable.h"
#include "phys/odbc/nzQKPhysODBCWrapper.h"
#include "phys/odbc/nzQKPhysODBCCommand.h"
#include "phys/odbc/nzQKPhysODBCDriverBase.h"
#include "phys/odbc/nzQKPhysODBCGenerator.h"
#include "phys/odbc/nzQKPhysODBCMeta.h"
