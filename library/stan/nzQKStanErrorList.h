// The error catalogue as one list: each entry is (code, name, message text).
// Expanding QK_ERROR_LIST with a macro of three parameters gives the named
// constants (TQKErrorCode in nzQKStanError.h) and the catalogue table
// (nzQKStanError.cpp), so a code, its name and its text never drift apart.
// Entries stay sorted by code; the texts are the system's exact messages.
// Names read ec<Layer><Meaning>; the layer is the one that raises the error.
#pragma once

// clang-format off
#define QK_ERROR_LIST(X) \
  X(1, ecDatSDuplicateName, "Name [%s] is Duplicated in the list") \
  X(2, ecDatSObjectNotFound, "Object with name [%s] is not found") \
  X(3, ecDatSColumnTypeUndefined, "Column [%s] type is undefined") \
  X(4, ecDatSNoColumns, "No columns defined for table") \
  X(5, ecDatSCheckViolated, "Check condition violated. Constraint [%s]") \
  X(6, ecDatSCannotBeginEdit, "Cannot begin edit row") \
  X(7, ecDatSCannotCreateChildView, "Cannot create child view. Relation [%s]") \
  X(8, ecDatSCannotDeleteRow, "Cannot delete row") \
  X(9, ecDatSBlobValueRequired, "Column [%s] must have blob value") \
  X(10, ecDatSFixedLengthMismatch, "Fixed length column [%s] data length mismatch.\r\nValue length - [%d], column fixed length - [%d]") \
  X(11, ecDatSRowNotEditable, "Row is not in editable state") \
  X(12, ecDatSColumnReadOnly, "Column [%s] is read only") \
  X(13, ecDatSCannotInsertRow, "Cannot insert row into table") \
  X(14, ecDatSValueRequired, "Column [%s] value must be not null") \
  X(15, ecDatSDuplicateKey, "Duplicate row found on unique index. Constraint [%s]") \
  X(16, ecDatSNoParentRow, "Cannot process - no parent row. Constraint [%s]") \
  X(17, ecDatSChildRowsFound, "Cannot process - child rows found. Constraint [%s]") \
  X(18, ecDatSCannotCompareRows, "Cannot compare rows") \
  X(19, ecStanConversionNotSupported, "Data type conversion is not supported") \
  X(20, ecDatSColumnNotSearchable, "Column [%s] is not searchable") \
  X(21, ecDatSSingleParentRowRef, "Row may have only single column of [dtParentRowRef] data type") \
  X(22, ecDatSInvariantColumn, "To operate invariant column [%s] data use other methods") \
  X(23, ecDatSCannotSetParentRow, "Cannot set parent row") \
  X(24, ecDatSRowNotNested, "Row is not nested") \
  X(25, ecDatSColumnNotRowRef, "Column [%s] is not reference to other row") \
  X(26, ecDatSColumnNotRowSetRef, "Column [%s] is not reference to row set") \
  X(28, ecDatSBadRowState, "Cannot perform operation for row state") \
  X(29, ecDatSCannotChangeUpdatesRegistry, "Cannot change updates registry for DatS manager [%s]") \
  X(30, ecDatSTooManyAggregates, "Too many aggregate values per view") \
  X(31, ecDatSGroupingLevelTooHigh, "Grouping level exceeds maximum allowed for aggregate [%s]") \
  X(32, ecDatSVarLengthOverflow, "Variable length column [%s] overflow.\r\nValue length - [%d], column maximum length - [%d]") \
  X(33, ecDatSInvalidForeignKey, "Invalid foreign key [%s]") \
  X(34, ecDatSInvalidUniqueKey, "Invalid unique key [%s]") \
  X(35, ecDatSCannotChangeDataType, "Cannot change column [%s] data type") \
  X(36, ecDatSInvalidRelation, "Invalid relation [%s]") \
  X(37, ecDatSCannotCreateParentView, "Cannot create parent view. Relation [%s]") \
  X(38, ecDatSTableHasRows, "Cannot change table [%s] structure, when table has rows") \
  X(39, ecDatSCascadeLoop, "Found a cascading actions loop at checking foreign key [%s]") \
  X(40, ecDatSRowAlreadyLocked, "Record already locked") \
  X(41, ecDatSRowNotLocked, "Record is not locked") \
  X(42, ecDatSIncompatibleValue, "Assigning value [%s] is not compatible with column [%s] data type.\r\n%s") \
  X(100, ecExprColumnNotFound, "Column with name [%s] is not found") \
  X(101, ecExprUnexpectedEnd, "Expression unexpectedly terminated") \
  X(102, ecExprMustBeAggregated, "Expression must be aggregated") \
  X(103, ecExprCannotBeAggregated, "Expression cannot be aggregated") \
  X(104, ecExprTypeMismatch, "Type mismatch in expression") \
  X(105, ecExprIncorrect, "Expression is incorrect") \
  X(106, ecExprInvalidKeyword, "Invalid use of keyword") \
  X(107, ecExprInvalidCharacter, "Invalid character found [%s]") \
  X(108, ecExprNameNotTerminated, "Name is not terminated properly") \
  X(109, ecExprStringNotTerminated, "String constant is not terminated properly") \
  X(110, ecExprOpenParenExpected, "'(' expected but [%s] found") \
  X(111, ecExprCloseParenOrCommaExpected, "')' or ',' expected but [%s] found") \
  X(112, ecExprCloseParenExpected, "')' expected but [%s] found") \
  X(113, ecExprEmptyInList, "IN predicate list may not be empty") \
  X(114, ecExprExpected, "Expected [%s]") \
  X(115, ecExprFilterArithmetic, "Arithmetic in filter expressions not supported") \
  X(116, ecExprMixedAggregate, "Operation cannot mix aggregate value with record-varying value") \
  X(117, ecExprEmpty, "Empty expression") \
  X(118, ecExprEvalError, "Error evaluating expression.\r\n%s") \
  X(200, ecDSBookmarkNotFound, "Bookmark is not found") \
  X(201, ecDSViewNotSorted, "View [%s] is not a sorted view") \
  X(202, ecDSAdapterRequired, "Adapter interface must be supplied") \
  X(203, ecDSNestedMasterSource, "Nested datasets cannot have a MasterSource") \
  X(204, ecDSCircularDataLinks, "Circular datalinks are not allowed") \
  X(205, ecDSRefreshCachedUpdates, "To refresh dataset, cached updates must be commited or canceled") \
  X(206, ecDSTableOrViewRequired, "To open dataset, DataTable or DataView must be supplied ") \
  X(207, ecDSIndexNotFound, "Index [%s] is not found") \
  X(208, ecDSAggregateNotFound, "Aggregate [%s] is not found") \
  X(209, ecDSIndexIncomplete, "Index definition is not complete") \
  X(210, ecDSAggregateIncomplete, "Aggregate definition is not complete") \
  X(211, ecDSRefreshUnidirectional, "Cannot refresh unidirectional dataset") \
  X(250, ecDefCircularReference, "Cannot make definition [%s] circular reference") \
  X(251, ecDefHasConnection, "Cannot %s definition [%s]. It has accosiated connection") \
  X(252, ecDefCannotPersist, "Cannot make definition persistent") \
  X(253, ecDefListAlreadyLoaded, "Cannot load definition list, because it is already loaded") \
  X(254, ecDefNotFound, "Definition with name [%s] is not found") \
  X(255, ecDefDuplicateName, "Definition name [%s] is duplicated") \
  X(300, ecPhysDriverNotRegistered, "Driver [%s] is not registered.\r\nTo register it, you can drop component [TQKPhys%:0sDriverLink] into your project") \
  X(301, ecPhysCannotSaveDefFileName, "Cannot save definitions file name") \
  X(302, ecPhysConnectionMustBeActive, "Connection must be active") \
  X(303, ecPhysCapabilityNotSupported, "Capability is not supported") \
  X(304, ecPhysTransactionMustBeActive, "Transaction must be active") \
  X(305, ecPhysCannotChangeCommandState, "Cannot change command state") \
  X(306, ecPhysCommandTextEmpty, "Command text must be not empty") \
  X(307, ecPhysConnectionNotAssigned, "Connection interface must be assigned") \
  X(308, ecPhysCommandMustReturnRows, "Command must return row set") \
  X(309, ecPhysCommandMustBePrepared, "Command must be is prepared state") \
  X(310, ecPhysCannotExecuteRowSet, "Cannot execute command returning row set or metainfo") \
  X(311, ecPhysCommandMustBeOpen, "Command must be open for fetching") \
  X(312, ecPhysExactFetchMismatch, "Exact fetch returned wrong number of rows") \
  X(313, ecPhysMetaInfoMismatch, "Meta information mismatch") \
  X(314, ecPhysCannotLoadVendorLibrary, "Cannot load vendor library [%s].\r\n%sCheck [%:0s] is located in one of the PATH directories or in application EXE direcrory") \
  X(315, ecPhysCannotGetEntryPoint, "Cannot get vendor library entry point [%s].\r\n%s") \
  X(316, ecPhysConnectionMustBeInactive, "Connection must be inactive") \
  X(317, ecPhysTooManyLoginRetries, "Too many login retries. Allowed [%d] times") \
  X(318, ecPhysBadState, "Cannot %s in it current state") \
  X(319, ecPhysDriverPackageUndefined, "Driver package name is undefined") \
  X(320, ecPhysManagerStateRequired, "To perform operation driver manager, must be [%s]") \
  X(321, ecPhysCharacterMissed, "Character [%s] is missed") \
  X(322, ecPhysPreprocessorInputs, "Cannot preprocess command because not all parameters are defined") \
  X(323, ecPhysIdentifierTooLong, "Too long identifier (> 255)") \
  X(324, ecPhysUnknownEscape, "Unknown escape sequence [%s]") \
  X(325, ecPhysArraySizeTooSmall, "Parameter [%s] ArraySize is less than ATimes") \
  X(326, ecPhysActionInProgress, "Cannot perform action, because previous action is in progress") \
  X(327, ecPhysEscapeFunctionUnknown, "Escape function [%s] isnot supported") \
  X(328, ecPhysMetaInfoDefineOnly, "For metainfo retrivial supported only Define(mmReset)") \
  X(329, ecPhysWhereEmpty, "WHERE condition must be not empty") \
  X(330, ecPhysUpdateTableUndefined, "Update table undefined") \
  X(331, ecPhysBadObjectName, "Cannot parse object name - [%s]") \
  X(332, ecPhysEscapeFunctionSyntax, "Syntax error in escape function [%s].\r\n%s") \
  X(333, ecPhysDriverEntryNotRegistered, "Driver [%s] entry point is not registered.\r\nPossible reason: %s") \
  X(334, ecPhysManagerShutdownTimeout, "QKPhysManager shutdown timeout.\r\nPossible reason: application has not released all connection interfaces") \
  X(335, ecPhysParamTypeUnknown, "Parameter [%s] data type is unknown") \
  X(336, ecPhysParamMapping, "Data mapping for parameter [%s] is not supported") \
  X(337, ecPhysColumnMapping, "Data mapping for column [%s] is not supported") \
  X(338, ecPhysParamDefinitionChanged, "Parameter [%s] definition changed. Query must be reprepared") \
  X(339, ecPhysMetaArgumentUndefined, "A meta data argument [%s] is not defined") \
  X(340, ecPhysMacroTooDeep, "Macro [%s] expansion is nested too deeply") \
  X(400, ecDAptRecordChanged, "Record has been changed/deleted by another user. %s [%d] record(s).") \
  X(401, ecDAptRecordLocked, "Record is locked by another user") \
  X(402, ecDAptNoSelectCommand, "Operation cannot be performed without assigned SelectCommand") \
  X(404, ecDAptUpdatePostFailed, "Update post failed") \
  X(405, ecDAptEditingDisabled, "Row editing disabled") \
  X(406, ecDAptInsertingDisabled, "Row inserting disabled") \
  X(407, ecDAptDeletingDisabled, "Row deleting disabled") \
  X(500, ecCompSingleManager, "Application must have only single QK manager") \
  X(501, ecCompManagerInactive, "Manager must be inactive") \
  X(502, ecCompManagerActive, "Manager must be active") \
  X(503, ecCompConnNameUnique, "Connection name [%s] must be unique") \
  X(504, ecCompConnInactive, "Connection [%s] must be inactive") \
  X(505, ecCompConnActive, "Connection [%s] must be active") \
  X(506, ecCompLoginCanceled, "User has canceled connection [%s] establishment") \
  X(507, ecCompCannotPool, "Connection cannot be pooled. Either is not named, either has additional params") \
  X(508, ecCompConnNotFound, "Connection [%s] does not found") \
  X(509, ecCompCommandActive, "Command must be in active state") \
  X(510, ecCompCommandInactive, "Command must be in inactive state") \
  X(511, ecCompNotCachedUpdates, "Not in cached update mode") \
  X(600, ecAsciiFieldNotFound, "Ascii field [%s] does not found") \
  X(601, ecAsciiSourceNotSet, "Source dataset not set") \
  X(602, ecAsciiDestinationNotSet, "Destination dataset not set") \
  X(603, ecAsciiDestFileUndefined, "Destination ascii data file name must be defined") \
  X(604, ecAsciiSourceFileUndefined, "Source ascii data file name must be defined") \
  X(605, ecAsciiFieldSizeUndefined, "Ascii field [%s] size is undefined in Fixed Size Record format") \
  X(606, ecAsciiFieldDuplicate, "Ascii field [%s] name is Duplicated") \
  X(607, ecAsciiBadValueFormat, "Bad ASCII value [%s] format for mapping item [%s].\r\n%s") \
  X(608, ecAsciiSourceUndefined, "Undefined source field or expression for destination field [%s]") \
  X(700, ecStanTimeout, "Timeout expired") \
  X(701, ecStanBlobAccess, "Cannot get access to BLOB raw data") \
  X(702, ecStanPoolMustBeInactive, "To perform operation pool must be inactive") \
  X(703, ecStanPoolMustBeActive, "To perform operation pool must be active") \
  X(704, ecStanCannotStartThread, "Cannot start thread") \
  X(705, ecStanAsyncInProgress, "Cannot perform nonblocking action, while other nonblocking action is in progress") \
  X(706, ecStanMacroNotFound, "Macro [%s] does not found") \
  X(707, ecStanBadParamRow, "Bad parameter [%s] row index") \
  X(708, ecStanPoolAcquireTimeout, "Timeout acquiring %s from pool. Possible reason:\r\n%s") \
  X(709, ecStanManagerNotLinked, "Manager [%s] must be linked with application") \
  X(1001, ecDbxParamEmpty, "Connection parameter [%s] must be not empty") \
  X(1002, ecDbxNotInstalled, "dbExpress is not properly istalled on this machine.\r\nDbExpress driver configuration file [%s] does not found") \
  X(1101, ecMySQLUnsupportedVersion, "Unsupported MySQL version [%i].\r\nSupported are client and server from v 3.20 to v 5.0") \
  X(1102, ecMySQLPortFixed, "Port number cannot be changed") \
  X(1103, ecMySQLParamDefinition, "Error in parameter [%s] definition. %s") \
  X(1104, ecMySQLEmbeddedInit, "Failed to initialize embedded server.\r\nSee MySQL log files for details") \
  X(1105, ecMySQLConnectionBusy, "Connection is busy. %s") \
  X(1201, ecODBCDataTooLarge, "Data too large for variable") \
  X(1202, ecODBCCTypeNotSupported, "Variable C data type [%d] is not supported") \
  X(1203, ecODBCArraySizeMismatch, "Parameter [%s] must have the same array size as first parameter") \
  X(1305, ecOraNoCursors, "No cursors available") \
  X(1307, ecOraFileParam, "Cannot assign value to BFILE/CFILE parameter [%s]") \
  X(1308, ecOraNoCursorParams, "No cursor parameters are defined. Include fiMeta into FetchOptions.Items") \
  X(1309, ecOraNotInstalled, "OCI is not properly istalled on this machine (NOE1/INIT)") \
  X(1310, ecOraBadVersion, "Bad OCI version [%s]. Qorvik Oracle Driver requires at least 8.0.3 (NOE2/INIT)") \
  X(1312, ecOraIndexOutOfRange, "Index [%d] is out of array range [0 .. %d] (NOE4/VAR)") \
  X(1313, ecOraBadValueSize, "Bad or undefined variable value size (NOE5/VAR)") \
  X(1314, ecOraBadArrayLength, "Bad or undefined variable array length (NOE6/VAR)") \
  X(1315, ecOraBadValueType, "Bad or undefined variable [%s] value type %d (NOE7/VAR)") \
  X(1316, ecOraUnsupportedDataType, "Unsupported variable data type (NOE8/VAR)") \
  X(1317, ecOraDataTooLarge, "Data length [%d] is to large for variable [%s] (NOE10/VAR)") \
  X(1318, ecOraNeedsPrepared, "Variable require prepared statement for operation (NOE11/VAR)") \
  X(1319, ecOraBadParamType, "Bad or undefined variable param type (NOE12/VAR)") \
  X(1320, ecOraPieceUnknownVar, "Piece wiese operation for unknown variable (NOE13/STMT)") \
  X(1321, ecOraPieceInvalidVar, "Piece wiese operation for invalid variable (NOE14/STMT)") \
  X(1323, ecOraGtridTooLong, "Maximum length (%d) of GTRID exceeded - %d (NOE18/TX)") \
  X(1324, ecOraBqualTooLong, "Maximum length (%d) of BQUAL exceeded - %d (NOE19/TX)") \
  X(1325, ecOraTxNameTooLong, "Maximum length (%d) of transaction name exceeded - %d (NOE20/TX)") \
  X(1326, ecOraNamesFileBraces, "Too many close braces in names file after alias [%s] (NOE105/DB)") \
  X(1327, ecOraNotCallable, "Name [%s] is not a callable PL/SQL object (NOE130/SP)") \
  X(1328, ecOraPlsqlNameEmpty, "PL/SQL object name is empty (NOE131/SP)") \
  X(1329, ecOraNotPackageProc, "Name [%s] is not a proc of package [%s] (NOE134/SP)") \
  X(1330, ecOraTableOfRecord, "Parameter with type TABLE OF BOOLEAN/RECORD not supported (use TQKQuery) (NOE135/SP)") \
  X(1331, ecOraUnnamedRecord, "Parameter with type RECORD must be of named type (use TQKQuery) (NOE142/SP)")
// clang-format on
