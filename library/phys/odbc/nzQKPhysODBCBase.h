// The ODBC driver base: the statement layer (statements, variables, page
// buffers and type tables) every ODBC driver builds on.
#pragma once

#include "phys/odbc/nzQKPhysODBCStatement.h"
#include "phys/odbc/nzQKPhysODBCTypes.h"
#include "phys/odbc/nzQKPhysODBCVariable.h"
#include "phys/odbc/nzQKPhysODBCWrapper.h"
