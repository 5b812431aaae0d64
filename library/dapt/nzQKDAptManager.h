// The data adapter: the table adapter (nzQKDAptTableAdapter.h), the schema
// adapter with its list of table adapters (nzQKDAptSchemaAdapter.h) and the
// updates-journal processor behind ApplyUpdates and Reconcile
// (nzQKDAptJournal.h). Include this header to use any of them.
#pragma once

#include "dapt/nzQKDAptColumn.h"
#include "dapt/nzQKDAptIntf.h"
#include "dapt/nzQKDAptJournal.h"
#include "dapt/nzQKDAptSchemaAdapter.h"
#include "dapt/nzQKDAptTableAdapter.h"
