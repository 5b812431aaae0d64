// Options: inheritance along manager -> connection -> command, assigned bits
// and notifications, derived update options, map rules, type maps and the
// text form.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "stan/nzQKStanError.h"
#include "stan/nzQKStanOption.h"

using namespace qk;

namespace {

// One level of the object tree holding the four kinds of options.
class Level : public TQKComObject, public IQKStanOptions {
 public:
  // Each options object is built with this level as its owner. topResources picks top resource
  // options or plain ones, and that choice decides whether MaxCursors can be read through this
  // level.
  explicit Level(Level* parent = nullptr, bool topResources = true)
      : parent_(parent), fetch(this), format(this), update(this) {
    if (topResources) resource = std::make_unique<TQKTopResourceOptions>(this);
    else resource = std::make_unique<TQKResourceOptions>(this);
  }
  // Answers IQKStanOptions itself through QK_QI and passes every other interface id to the base
  // object.
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanOptions);
    return TQKComObject::QueryInterface(iid);
  }
  int32_t AddRef() noexcept override { return TQKComObject::AddRef(); }
  int32_t Release() noexcept override { return TQKComObject::Release(); }
  TQKFetchOptions* FetchOptions() override { return &fetch; }
  TQKFormatOptions* FormatOptions() override { return &format; }
  TQKUpdateOptions* UpdateOptions() override { return &update; }
  TQKResourceOptions* ResourceOptions() override { return resource.get(); }
  // Reports the level above. It returns false for a level built without a parent, which is the
  // manager in a Tree.
  bool ParentOptions(IQKStanOptions*& parent) override {
    parent = parent_;
    return parent != nullptr;
  }
  // Unchecked downcast, so only call it on levels built with topResources true; the tests keep to
  // that.
  TQKTopResourceOptions& Top() { return static_cast<TQKTopResourceOptions&>(*resource); }

  // The level above, or null at the root; it is not owned here.
  Level* parent_;
  TQKFetchOptions fetch;
  TQKFormatOptions format;
  TQKUpdateOptions update;
  // Held on the heap because its dynamic type depends on topResources.
  std::unique_ptr<TQKResourceOptions> resource;
};

// Three chained levels. Members are initialised in declaration order, so manager exists before
// connection reads manager.Get(), and connection before command. Only command holds plain resource
// options.
struct Tree {
  TQKPtr<Level> manager = QKMake<Level>();
  TQKPtr<Level> connection = QKMake<Level>(manager.Get());
  TQKPtr<Level> command = QKMake<Level>(connection.Get(), false);
};

// Counts change notifications. Attach replaces any callbacks already set, and the lambdas capture
// this, so the Counter must outlive every write that can still fire them.
struct Counter {
  int before = 0, after = 0;
  void Attach(TQKCustomOptions& o) {
    o.BeforeChange = [this](TQKCustomOptions&) { ++before; };
    o.AfterChange = [this](TQKCustomOptions&) { ++after; };
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Inheritance
// ---------------------------------------------------------------------------
TEST(StanOption, UnassignedValuesFollowTheLevelAbove) {
  // Lookup goes from nearest to furthest: the command's own value, then the connection's, then the
  // manager's, then the built-in default. Here it is 50 unset, 20 after the manager writes, then
  // 100 once the connection, which is nearer, writes.
  Tree t;
  TQKFetchOptions& cmd = t.command->fetch;
  EXPECT_EQ(cmd.RowsetSize(), 50);
  t.manager->fetch.SetRowsetSize(20);
  EXPECT_EQ(cmd.RowsetSize(), 20);
  t.connection->fetch.SetRowsetSize(100);
  EXPECT_EQ(cmd.RowsetSize(), 100);
  // The value shown comes from above, so no bit is set at the command.
  EXPECT_FALSE(cmd.RowsetSizeStored());
  // Setting the default value still overrides.
  cmd.SetRowsetSize(50);
  // Once stored, the command's own 50 shadows the connection, so the 200 below is not seen.
  EXPECT_TRUE(cmd.RowsetSizeStored());
  t.connection->fetch.SetRowsetSize(200);
  EXPECT_EQ(cmd.RowsetSize(), 50);
  // Clears the command's assignment, so the connection's 200 shows through again.
  cmd.RestoreDefaults();
  EXPECT_EQ(cmd.RowsetSize(), 200);
}

TEST(StanOption, SnapshotEqualsTheGettersAtEveryLevel) {
  Tree t;
  t.manager->fetch.SetMode(fmAll);
  t.manager->fetch.SetAutoClose(false);
  t.connection->fetch.SetItems({fiBlobs});
  t.connection->fetch.SetRecsMax(10);
  t.command->fetch.SetCache({});
  t.manager->format.SetMaxStringSize(100);
  t.connection->format.SetStrsTrim(true);
  t.command->format.SetInlineDataSize(64);
  t.manager->update.SetLockMode(lmOptimistic);
  t.connection->update.SetUpdateMode(upWhereChanged);
  t.command->update.SetEnableInsert(false);
  t.manager->resource->SetAsyncCmdTimeout(3000);
  t.connection->resource->SetDisconnectable(true);
  t.command->resource->SetMacroCreate(false);
  t.connection->Top().SetMaxCursors(8);

  // Snapshot must resolve inheritance exactly as the getters do, at every level, with values
  // spread over all three.
  for (Level* l : {t.manager.Get(), t.connection.Get(), t.command.Get()}) {
    TQKFetchOptionValues f = l->fetch.Snapshot();
    EXPECT_EQ(f.Mode, l->fetch.Mode());
    EXPECT_EQ(f.Items, l->fetch.Items());
    EXPECT_EQ(f.RecsMax, l->fetch.RecsMax());
    EXPECT_EQ(f.RowsetSize, l->fetch.RowsetSize());
    EXPECT_EQ(f.Cache, l->fetch.Cache());
    EXPECT_EQ(f.AutoClose, l->fetch.AutoClose());
    TQKFormatOptionValues fo = l->format.Snapshot();
    // The snapshot keeps a pointer to the effective rule list and compares by address, not a copy
    // of the rules.
    EXPECT_EQ(fo.MapRules, &l->format.MapRules());
    EXPECT_EQ(fo.StrsEmpty2Null, l->format.StrsEmpty2Null());
    EXPECT_EQ(fo.StrsTrim, l->format.StrsTrim());
    EXPECT_EQ(fo.MaxStringSize, l->format.MaxStringSize());
    EXPECT_EQ(fo.MaxBcdPrecision, l->format.MaxBcdPrecision());
    EXPECT_EQ(fo.InlineDataSize, l->format.InlineDataSize());
    TQKUpdateOptionValues u = l->update.Snapshot();
    EXPECT_EQ(u.LockMode, l->update.LockMode());
    EXPECT_EQ(u.UpdateMode, l->update.UpdateMode());
    EXPECT_EQ(u.EnableInsert, l->update.EnableInsert());
    EXPECT_EQ(u.EnableDelete, l->update.EnableDelete());
    TQKResourceOptionValues r = l->resource->Snapshot();
    EXPECT_EQ(r.AsyncCmdTimeout, l->resource->AsyncCmdTimeout());
    EXPECT_EQ(r.Disconnectable, l->resource->Disconnectable());
    EXPECT_EQ(r.MacroCreate, l->resource->MacroCreate());
  }
  // At the command, Mode and AutoClose come from the manager, Items and RecsMax from the
  // connection, and Cache from its own empty set.
  TQKFetchOptionValues f = t.command->fetch.Snapshot();
  EXPECT_EQ(f.Mode, fmAll);
  EXPECT_EQ(f.Items, TQKFetchItems{fiBlobs});
  EXPECT_EQ(f.RecsMax, 10);
  EXPECT_TRUE(f.Cache.Empty());
  EXPECT_FALSE(f.AutoClose);
  EXPECT_EQ(t.command->format.Snapshot().MaxStringSize, 100u);
  EXPECT_EQ(t.command->update.Snapshot().LockMode, lmOptimistic);
  // MaxCursors reads -1 for non-top options. The manager also shows -1 because it never set a
  // value, while the connection shows its own 8.
  EXPECT_EQ(t.command->resource->Snapshot().MaxCursors, -1);  // command options are not top options
  EXPECT_EQ(t.connection->resource->Snapshot().MaxCursors, 8);
  EXPECT_EQ(t.manager->resource->Snapshot().MaxCursors, -1);
}

// The cases show the rules. fmExactRecsMax uses a positive RecsMax (7 gives 7), falls back to
// RowsetSize for -1 (50), and raises 0 to 1. fmOnDemand ignores RecsMax (50). A rowset size of 0
// or below gives 1.
TEST(StanOption, ActualRowsetSize) {
  struct {
    TQKFetchMode mode;
    int32_t recsMax, rowsetSize, actual;
  } cases[] = {
      {fmExactRecsMax, 7, 50, 7}, {fmExactRecsMax, -1, 50, 50}, {fmExactRecsMax, 0, 50, 1},
      {fmOnDemand, 7, 50, 50},    {fmAll, -1, 0, 1},            {fmManual, -1, -5, 1},
  };
  for (auto& c : cases) {
    // A fresh parentless object per case, so only the case's own three values count.
    TQKFetchOptions o;
    o.SetMode(c.mode);
    o.SetRecsMax(c.recsMax);
    o.SetRowsetSize(c.rowsetSize);
    EXPECT_EQ(o.ActualRowsetSize(), c.actual) << int(c.mode) << " " << c.recsMax << " " << c.rowsetSize;
  }
}

// AssignedBits holds one bit per property, indexed by constants such as bRecsMax. It starts at
// zero for a new object.
TEST(StanOption, WritesNotifyOnlyOnChangeAndSetTheirBit) {
  TQKFetchOptions o;
  Counter n;
  n.Attach(o);
  EXPECT_EQ(o.AssignedBits(), 0u);
  o.SetRecsMax(-1);  // the default still sets the bit
  EXPECT_EQ(o.AssignedBits(), 1u << TQKFetchOptions::bRecsMax);
  EXPECT_EQ(n.before, 1);
  EXPECT_EQ(n.after, 1);
  // Writing the same value again fires neither callback.
  o.SetRecsMax(-1);
  EXPECT_EQ(n.before, 1);
  // A real change fires both callbacks again, taking after to 2.
  o.SetRecsMax(5);
  EXPECT_EQ(n.after, 2);
  // The value is stored between the two callbacks.
  o.BeforeChange = [](TQKCustomOptions& s) { EXPECT_EQ(static_cast<TQKFetchOptions&>(s).RecsMax(), 5); };
  o.AfterChange = [](TQKCustomOptions& s) { EXPECT_EQ(static_cast<TQKFetchOptions&>(s).RecsMax(), 6); };
  o.SetRecsMax(6);
}

// ReadOnly is not stored by itself. It reads true only while EnableDelete, EnableInsert and
// EnableUpdate are all false, and setting it writes those three.
TEST(StanOption, ReadOnlySetsTheThreeEnables) {
  Tree t;
  TQKUpdateOptions& u = t.command->update;
  EXPECT_FALSE(u.ReadOnly());
  u.SetReadOnly(true);
  EXPECT_TRUE(u.ReadOnly());
  EXPECT_FALSE(u.EnableDelete());
  EXPECT_FALSE(u.EnableInsert());
  EXPECT_FALSE(u.EnableUpdate());
  // Each of the three enables gets its own assigned bit, which cuts them off from the levels
  // above.
  EXPECT_TRUE(u.EnableDeleteStored() && u.EnableInsertStored() && u.EnableUpdateStored());
  // The connection's change no longer reaches the command.
  t.connection->update.SetEnableInsert(true);
  // Snapshot derives ReadOnly from the three enables in the same way.
  EXPECT_TRUE(u.Snapshot().ReadOnly());
  // Turning ReadOnly off leaves all three enables true.
  u.SetReadOnly(false);
  EXPECT_TRUE(u.EnableDelete() && u.EnableInsert() && u.EnableUpdate());
}

// FastUpdates sets a group of related properties at once. Turning it off must unassign the whole
// group silently, so the values come from above again.
TEST(StanOption, FastUpdatesOffInheritsAgainWithoutNotifications) {
  Tree t;
  TQKUpdateOptions& u = t.command->update;
  // Set before FastUpdates so the test can later show that AutoRefresh is inherited from the
  // connection again.
  t.connection->update.SetAutoRefresh(false);
  u.SetFastUpdates(true);
  EXPECT_TRUE(u.FastUpdates());
  EXPECT_TRUE(u.Snapshot().FastUpdates());
  EXPECT_FALSE(u.UpdateChangedFields());
  // While FastUpdates is on, the command reads upWhereKeyOnly, with UpdateChangedFields off and
  // CacheUpdateCommands on.
  EXPECT_EQ(u.UpdateMode(), upWhereKeyOnly);
  EXPECT_TRUE(u.CacheUpdateCommands());
  Counter n;
  n.Attach(u);
  // No callbacks fire, although the effective values change.
  u.SetFastUpdates(false);
  EXPECT_EQ(n.before + n.after, 0);
  EXPECT_FALSE(u.FastUpdates());
  // UpdateChangedFields, UpdateMode, LockMode, AutoRefresh and CacheUpdateCommands all lose their
  // assigned bits.
  EXPECT_FALSE(u.UpdateChangedFieldsStored() || u.UpdateModeStored() || u.LockModeStored() ||
               u.AutoRefreshStored() || u.CacheUpdateCommandsStored());
  EXPECT_FALSE(u.AutoRefresh());  // inherited from the connection again
  // The group is no longer shadowed, so a later connection write reaches the command.
  t.connection->update.SetUpdateMode(upWhereChanged);
  EXPECT_EQ(u.UpdateMode(), upWhereChanged);
}

TEST(StanOption, MaxCursorsNeedsTopOptionsAbove) {
  Tree t;
  t.manager->Top().SetMaxCursors(12);
  // The connection holds top options, so it reads the manager's 12 through them.
  EXPECT_EQ(t.connection->Top().MaxCursors(), 12);
  // A top options object below command-level options cannot read through them.
  TQKPtr<Level> below = QKMake<Level>(t.command.Get(), true);
  // With no value of its own, the read looks above and meets command-level plain resource options,
  // which raises EQKInvalidCast.
  EXPECT_THROW(below->Top().MaxCursors(), EQKInvalidCast);
  // A locally assigned value needs no parent lookup, so the read succeeds.
  below->Top().SetMaxCursors(3);
  EXPECT_EQ(below->Top().MaxCursors(), 3);
}

TEST(StanOption, AssignCopiesOnlyAssignedValuesThroughTheSetters) {
  TQKUpdateOptions a, b;
  a.SetLockWait(true);
  a.SetUpdateMode(upWhereKeyOnly);
  b.SetEnableDelete(false);
  Counter n;
  n.Attach(b);
  // Only a's two assigned values are written into b, through the setters. b keeps its own
  // EnableDelete, and its bits become the union.
  b.Assign(a);
  EXPECT_TRUE(b.LockWait());
  EXPECT_EQ(b.UpdateMode(), upWhereKeyOnly);
  EXPECT_FALSE(b.EnableDelete());
  EXPECT_EQ(b.AssignedBits(), a.AssignedBits() | (1u << TQKUpdateOptions::bEnableDelete));
  // Two setters changed values, so two AfterChange calls.
  EXPECT_EQ(n.after, 2);
  // Assigning an object to itself writes nothing and fires nothing.
  b.Assign(b);
  EXPECT_EQ(n.after, 2);
  TQKFetchOptions f;
  // A different kind of options cannot be assigned and raises EQKConvertError.
  EXPECT_THROW(b.Assign(f), EQKConvertError);

  TQKTopResourceOptions top1, top2;
  top1.SetMaxCursors(4);
  top1.SetParamCreate(false);
  top2.Assign(top1);
  EXPECT_EQ(top2.MaxCursors(), 4);
  TQKResourceOptions plain;
  // Top options can be assigned into plain resource options for the properties they share, such as
  // ParamCreate.
  plain.Assign(top1);
  EXPECT_FALSE(plain.ParamCreate());
}

// ---------------------------------------------------------------------------
// Map rules
// ---------------------------------------------------------------------------
TEST(StanOption, MapRuleLimits) {
  TQKFormatOptions fo;
  TQKMapRule& r = fo.MapRules().Add(dtBCD, dtDouble);
  // The rule now applies only to precisions up to 15.
  r.SetPrecMax(15);
  // Precision 10 passes PrecMax 15 and maps to dtDouble. Precision 20 fails and stays dtBCD.
  // Precision 0 counts as unknown and passes.
  EXPECT_EQ(fo.ResolveDataType(dtBCD, 0, 10, 2, mdSourceToTarget), dtDouble);
  EXPECT_EQ(fo.ResolveDataType(dtBCD, 0, 20, 2, mdSourceToTarget), dtBCD);
  EXPECT_EQ(fo.ResolveDataType(dtBCD, 0, 0, 2, mdSourceToTarget), dtDouble);  // unknown precision
  // mdTargetToSource reads the rule backwards, so dtDouble maps back to dtBCD. In the forward
  // direction no rule starts from dtDouble.
  EXPECT_EQ(fo.ResolveDataType(dtDouble, 0, 10, 2, mdTargetToSource), dtBCD);
  EXPECT_EQ(fo.ResolveDataType(dtDouble, 0, 10, 2, mdSourceToTarget), dtDouble);

  // The cases show the limit rules. A size of 0, and a precision or scale of -1, count as unknown
  // and pass any limit. Both bounds are inclusive (SizeMax 10 passes 10, fails 11). A scale of 0
  // is known, so ScaleMin 1 rejects it.
  struct {
    TQKMapRuleData rule;
    uint32_t size;
    int32_t prec, scale;
    bool taken;
  } cases[] = {
      {{.SizeMin = 10, .SourceDataType = dtAnsiString}, 5, 0, -1, false},
      {{.SizeMin = 10, .SourceDataType = dtAnsiString}, 0, 0, -1, true},
      {{.SizeMax = 10, .SourceDataType = dtAnsiString}, 11, 0, -1, false},
      {{.SizeMax = 10, .SourceDataType = dtAnsiString}, 10, 0, -1, true},
      {{.PrecMin = 5, .SourceDataType = dtAnsiString}, 1, 4, -1, false},
      {{.PrecMin = 5, .SourceDataType = dtAnsiString}, 1, -1, -1, true},
      {{.ScaleMin = 1, .SourceDataType = dtAnsiString}, 1, 4, 0, false},  // 0 is a known scale
      {{.ScaleMax = 2, .SourceDataType = dtAnsiString}, 1, 4, 3, false},
      {{.ScaleMax = 2, .SourceDataType = dtAnsiString}, 1, 4, -1, true},
  };
  for (auto& c : cases) {
    // The target is set here so each case literal only needs its limits. Each case gets its own
    // one-rule list.
    TQKMapRuleData d = c.rule;
    d.TargetDataType = dtWideString;
    TQKMapRules rules;
    rules.Add(d);
    EXPECT_EQ(rules.Resolve(dtAnsiString, c.size, c.prec, c.scale, mdSourceToTarget),
              c.taken ? dtWideString : dtAnsiString)
        << c.size << " " << c.prec << " " << c.scale;
  }
}

// Rules are tried in insertion order and the first match wins. The first rule needs precision at
// most 9 and scale 0, so scale 2 falls through to the unconditional second rule.
TEST(StanOption, FirstMatchingRuleWins) {
  TQKMapRules rules;
  TQKMapRuleData small;
  small.SourceDataType = dtFmtBCD;
  small.TargetDataType = dtInt32;
  small.PrecMax = 9;
  small.ScaleMax = 0;
  rules.Add(small);
  rules.Add(dtFmtBCD, dtDouble);
  EXPECT_EQ(rules.Resolve(dtFmtBCD, 0, 5, 0, mdSourceToTarget), dtInt32);
  EXPECT_EQ(rules.Resolve(dtFmtBCD, 0, 5, 2, mdSourceToTarget), dtDouble);
  // DisplayName is "source -> target", or the class name while neither type is set.
  EXPECT_EQ(rules.Items(1).DisplayName(), "dtFmtBCD -> dtDouble");
  EXPECT_EQ(TQKMapRules().Add().DisplayName(), "TQKMapRule");
}

// A forbidden source/target pair raises ecStanConversionNotSupported, with the message checked in
// full.
TEST(StanOption, ForbiddenRuleRaises19AndKeepsTheOldValue) {
  TQKFormatOptions fo;
  TQKMapRule& r = fo.MapRules().Add();
  r.SetSourceDataType(dtGUID);
  try {
    r.SetTargetDataType(dtInt32);
    FAIL() << "dtGUID -> dtInt32 accepted";
  } catch (const EQKException& e) {
    EXPECT_EQ(e.ErrorCode(), ecStanConversionNotSupported);
    EXPECT_STREQ(e.what(), "[Qorvik][Stan]-19. Data type conversion is not supported");
  }
  // The failed setter leaves the earlier target, dtUnknown, in place.
  EXPECT_EQ(r.TargetDataType(), dtUnknown);
  // Add with a forbidden pair throws before the list grows, so Count stays 1.
  EXPECT_THROW(fo.MapRules().Add(dtTime, dtDate), EQKException);
  EXPECT_EQ(fo.MapRules().Count(), 1);
  r.SetTargetDataType(dtAnsiString);
  EXPECT_EQ(r.DisplayName(), "dtGUID -> dtAnsiString");
}

TEST(StanOption, OwnMapRulesCopiesAndDropsTheParentsRules) {
  Tree t;
  t.manager->format.MapRules().Add(dtBCD, dtDouble);
  TQKFormatOptions& cmd = t.command->format;
  EXPECT_FALSE(cmd.OwnMapRules());
  // Without own rules, MapRules returns the nearest rule list above. Here that is the manager's,
  // reached through the connection.
  EXPECT_EQ(&cmd.MapRules(), &t.manager->format.MapRules());
  EXPECT_EQ(cmd.ResolveDataType(dtBCD, 0, 0, 0, mdSourceToTarget), dtDouble);

  Counter n;
  n.Attach(cmd);
  // Turning own rules on copies the effective list into LocalMapRules and fires one notification
  // pair.
  cmd.SetOwnMapRules(true);
  EXPECT_EQ(n.after, 1);
  EXPECT_EQ(&cmd.MapRules(), &cmd.LocalMapRules());
  EXPECT_EQ(cmd.MapRules().Count(), 1);
  cmd.MapRules().Items(0).SetTargetDataType(dtCurrency);  // fires the owner's notifications
  EXPECT_EQ(n.after, 2);
  EXPECT_EQ(cmd.ResolveDataType(dtBCD, 0, 0, 0, mdSourceToTarget), dtCurrency);
  // The manager still maps to dtDouble, so the command's copy does not share rule objects with it.
  EXPECT_EQ(t.manager->format.ResolveDataType(dtBCD, 0, 0, 0, mdSourceToTarget), dtDouble);
  EXPECT_EQ(cmd.Snapshot().ResolveDataType(dtBCD, 0, 0, 0, mdSourceToTarget), dtCurrency);

  // Turning own rules off empties the local list, and lookups go up to the manager again.
  cmd.SetOwnMapRules(false);
  EXPECT_EQ(cmd.LocalMapRules().Count(), 0);
  EXPECT_EQ(cmd.ResolveDataType(dtBCD, 0, 0, 0, mdSourceToTarget), dtDouble);

  TQKMapRules given;
  given.Add(dtInt64, dtInt32);
  // SetMapRules installs the given list and turns OwnMapRules on by itself.
  cmd.SetMapRules(given);
  EXPECT_TRUE(cmd.OwnMapRules());
  EXPECT_EQ(cmd.ResolveDataType(dtInt64, 0, 0, 0, mdSourceToTarget), dtInt32);
  TQKFormatOptions copy;
  // Assign carries OwnMapRules and the rule data across.
  copy.Assign(cmd);
  EXPECT_TRUE(copy.OwnMapRules());
  EXPECT_EQ(copy.MapRules().Items()[0], given.Items()[0]);
}

// ---------------------------------------------------------------------------
// Type maps
// ---------------------------------------------------------------------------
TEST(StanOption, DataTypeToFieldTypeWithDefaultOptions) {
  // The cases fix the defaults. BCD precision 14 with scale 4 stays ftBCD, but precision 15, or
  // scale 5, moves to ftFMTBcd. Strings of 8192 stay ftString while 9000 become memos, and byte
  // strings of 10000 become ftBlob. Currency reports scale 0, and GUIDs size 38.
  TQKFormatOptions fo;
  struct {
    TQKDataType t;
    TQKDataAttributes attrs;
    uint32_t size;
    int32_t prec, scale;
    TQKFieldTypeDesc expect;
  } cases[] = {
      {dtBoolean, {}, 0, 0, 0, {ftBoolean}},
      {dtSByte, {}, 0, 0, 0, {ftSmallint}},
      {dtInt32, {}, 0, 0, 0, {ftInteger}},
      {dtInt32, {caAutoInc}, 0, 0, 0, {ftAutoInc}},
      {dtUInt32, {}, 0, 0, 0, {ftLargeint}},  // ftInteger would turn 3e9 negative
      {dtUInt64, {}, 0, 0, 0, {ftFMTBcd, 0, 20, 0}},  // ftLargeint would turn 2^63 negative
      {dtUInt16, {}, 0, 0, 0, {ftWord}},
      {dtDouble, {}, 0, 15, 0, {ftFloat, 0, 15, 0}},
      {dtCurrency, {}, 0, 19, 4, {ftCurrency, 0, 19, 0}},
      {dtBCD, {}, 0, 14, 4, {ftBCD, 0, 14, 4}},
      {dtBCD, {}, 0, 15, 4, {ftFMTBcd, 0, 15, 4}},
      {dtBCD, {}, 0, 10, 5, {ftFMTBcd, 0, 10, 5}},
      {dtFmtBCD, {}, 0, 30, 10, {ftFMTBcd, 0, 30, 10}},
      {dtDateTimeStamp, {}, 0, 0, 0, {ftTimeStamp}},
      {dtAnsiString, {}, 9000, 0, 0, {ftMemo, 9000}},
      {dtAnsiString, {caFixedLen}, 10, 0, 0, {ftFixedChar, 10}},
      {dtAnsiString, {}, 8192, 0, 0, {ftString, 8192}},
      {dtWideString, {}, 9000, 0, 0, {ftFmtMemo, 9000}},
      {dtWideString, {caFixedLen}, 10, 0, 0, {ftWideString, 10}},
      {dtByteString, {caFixedLen}, 16, 0, 0, {ftBytes, 16}},
      {dtByteString, {}, 16, 0, 0, {ftVarBytes, 16}},
      {dtByteString, {}, 10000, 0, 0, {ftBlob, 10000}},
      {dtWideMemo, {}, 0, 0, 0, {ftFmtMemo}},
      {dtHBFile, {}, 0, 0, 0, {ftOraBlob}},
      {dtWideHMemo, {}, 0, 0, 0, {ftOraClob}},
      {dtParentRowRef, {}, 0, 0, 0, {ftReference}},
      {dtGUID, {}, 0, 0, 0, {ftGuid, 38}},
      {dtObject, {}, 0, 0, 0, {ftInterface}},
  };
  for (auto& c : cases) {
    TQKFieldTypeDesc got = fo.FieldTypeOf(c.t, c.attrs, c.size, c.prec, c.scale);
    EXPECT_EQ(got, c.expect) << QKDataTypeName(c.t) << " gave " << QKFieldTypeName(got.FieldType);
  }
  // Raising MaxBcdPrecision to 30 lets precision 15 with scale 4 stay ftBCD.
  fo.SetMaxBcdPrecision(30);
  EXPECT_EQ(fo.FieldTypeOf(dtBCD, {}, 0, 15, 4).FieldType, ftBCD);
  // With MaxStringSize 100, a 101-character string already becomes ftMemo.
  fo.SetMaxStringSize(100);
  EXPECT_EQ(fo.FieldTypeOf(dtAnsiString, {}, 101, 0, 0).FieldType, ftMemo);
}

TEST(StanOption, FieldTypeToDataType) {
  struct {
    TQKFieldType ft;
    TQKDataType t;
    TQKDataAttributes attrs;
  } cases[] = {
      {ftString, dtAnsiString, {}},        {ftFixedChar, dtAnsiString, {caFixedLen}},
      {ftAutoInc, dtInt32, {caAutoInc}},   {ftWord, dtUInt16, {}},
      {ftLargeint, dtInt64, {}},           {ftFMTBcd, dtFmtBCD, {}},
      {ftBytes, dtByteString, {caFixedLen}}, {ftFmtMemo, dtWideMemo, {caBlobData}},
      {ftOraClob, dtHMemo, {caBlobData}},  {ftGraphic, dtBlob, {caBlobData}},
      {ftIDispatch, dtObject, {}},         {ftVariant, dtUnknown, {}},
      {ftTimeStamp, dtDateTimeStamp, {}},  {ftGuid, dtGUID, {}},
  };
  // Every case passes size 20, precision 12 and scale 3, but only the data type and attributes are
  // checked here.
  for (auto& c : cases) {
    TQKDataTypeDesc d = QKDataTypeOfFieldType(c.ft, 20, 12, 3);
    EXPECT_EQ(d.DataType, c.t) << QKFieldTypeName(c.ft);
    EXPECT_EQ(d.Attrs, c.attrs) << QKFieldTypeName(c.ft);
  }
  // Precision and scale pass through unchanged for ftBCD, and size does for ftString.
  TQKDataTypeDesc bcd = QKDataTypeOfFieldType(ftBCD, 0, 12, 3);
  EXPECT_EQ(bcd.Precision, 12);
  EXPECT_EQ(bcd.Scale, 3);
  EXPECT_EQ(QKDataTypeOfFieldType(ftString, 20, 0, 0).Size, 20u);
}

TEST(StanOption, ParamTypeResolution) {
  TQKFormatOptions fo;
  // An explicit data type that fits the field type is kept together with the field type.
  TQKParamTypeDesc p = fo.ResolveParamType(ftOraClob, dtWideHMemo, mdTargetToSource, 0, 0);
  EXPECT_EQ(p.DataType, dtWideHMemo);
  EXPECT_EQ(p.FieldType, ftOraClob);
  EXPECT_EQ(fo.ResolveParamType(ftDateTime, dtDateTimeStamp, mdTargetToSource, 0, 0).DataType, dtDateTimeStamp);
  // ftDateTime keeps the dtDateTimeStamp hint but turns a dtDate hint into dtDateTime.
  EXPECT_EQ(fo.ResolveParamType(ftDateTime, dtDate, mdTargetToSource, 0, 0).DataType, dtDateTime);
  // A rule read target-to-source: parameters of the rule's target type go
  // to the server as its source type.
  fo.MapRules().Add(dtFmtBCD, dtDouble);
  // By the expectations, the fourth argument is precision and the fifth is size. The ftFloat
  // parameter resolves to dtDouble, and the rule read backwards turns it into dtFmtBCD with
  // precision 15 kept.
  p = fo.ResolveParamType(ftFloat, dtUnknown, mdTargetToSource, 15, 0);
  EXPECT_EQ(p.DataType, dtFmtBCD);
  EXPECT_EQ(p.FieldType, ftFMTBcd);
  EXPECT_EQ(p.Precision, 15);
  // Size 20000 is past the default string limit, so the ansi string parameter gets ftMemo, with
  // its size kept.
  p = fo.ResolveParamType(ftString, dtUnknown, mdTargetToSource, 0, 20000);
  EXPECT_EQ(p.DataType, dtAnsiString);
  EXPECT_EQ(p.FieldType, ftMemo);
  EXPECT_EQ(p.Size, 20000u);
}

// ---------------------------------------------------------------------------
// Text form and transaction options
// ---------------------------------------------------------------------------
TEST(StanOption, TextFormRoundTrips) {
  TQKFetchOptions f;
  f.SetMode(fmExactRecsMax);
  f.SetItems({fiMeta, fiBlobs});
  f.SetRecsMax(-1);
  f.SetAutoClose(false);
  TQKFetchOptions f2;
  f2.LoadFromText(f.ToText());
  // The round trip restores exactly the assigned properties, so the assigned bits match.
  EXPECT_EQ(f2.AssignedBits(), f.AssignedBits());
  EXPECT_EQ(f2.Mode(), fmExactRecsMax);
  // Set members come back in a fixed order, fiBlobs before fiMeta, whatever order they were given
  // in.
  EXPECT_EQ(f2.Items(), (TQKFetchItems{fiBlobs, fiMeta}));
  EXPECT_FALSE(f2.AutoClose());
  // Only assigned properties are written, one Name=Value per line. Booleans are True or False, and
  // unassigned RowsetSize is left out.
  EXPECT_EQ(f.ToText(), "Mode=fmExactRecsMax\nItems=[fiBlobs,fiMeta]\nRecsMax=-1\nAutoClose=False\n");

  TQKFormatOptions fo;
  TQKMapRuleData d;
  d.SourceDataType = dtBCD;
  d.TargetDataType = dtDouble;
  d.PrecMax = 15;
  d.SizeMin = 4;
  fo.MapRules().Add(d);
  fo.SetOwnMapRules(true);
  fo.SetMaxStringSize(4000);
  TQKFormatOptions fo2;
  // Own map rules round-trip with their limits, here PrecMax and SizeMin.
  fo2.LoadFromText(fo.ToText());
  EXPECT_TRUE(fo2.OwnMapRules());
  ASSERT_EQ(fo2.MapRules().Count(), 1);
  EXPECT_EQ(fo2.MapRules().Items()[0], d);
  EXPECT_EQ(fo2.MaxStringSize(), 4000u);

  TQKUpdateOptions u;
  u.SetLockMode(lmPessimistic);
  u.SetLockPoint(lpImmediate);
  TQKUpdateOptions u2;
  u2.LoadFromText(u.ToText());
  EXPECT_EQ(u2.AssignedBits(), u.AssignedBits());
  EXPECT_EQ(u2.LockPoint(), lpImmediate);

  TQKTopResourceOptions r;
  r.SetMaxCursors(9);
  r.SetAsyncCmdMode(amCancelDialog);
  r.SetAsyncCmdTimeout(UINT32_MAX);
  TQKTopResourceOptions r2;
  // UINT32_MAX survives the round trip as an assigned value.
  r2.LoadFromText(r.ToText());
  EXPECT_EQ(r2.MaxCursors(), 9);
  EXPECT_EQ(r2.AsyncCmdMode(), amCancelDialog);
  EXPECT_TRUE(r2.AsyncCmdTimeoutStored());

  // SetPropText raises EQKConvertError for an unknown name, a malformed integer, an unknown enum
  // name, and a property the class lacks.
  EXPECT_THROW(f2.SetPropText("Nope", "1"), EQKConvertError);
  EXPECT_THROW(f2.SetPropText("RowsetSize", "12x"), EQKConvertError);
  EXPECT_THROW(f2.SetPropText("Mode", "fmSometimes"), EQKConvertError);
  TQKResourceOptions plain;
  EXPECT_THROW(plain.SetPropText("MaxCursors", "1"), EQKConvertError);
}

TEST(StanOption, TxOptionsTrackChangedValues) {
  TQKTxOptions tx;
  EXPECT_EQ(tx.DisconnectAction(), xdRollback);
  EXPECT_TRUE(tx.AutoCommit());
  EXPECT_EQ(tx.Isolation(), xiReadCommitted);
  // Writing current values leaves Changed at 0. Changing DisconnectAction does not show up in
  // Changed either, whereas AutoCommit and Isolation have their own bits.
  tx.SetAutoCommit(true);
  tx.SetIsolation(xiReadCommitted);
  tx.SetDisconnectAction(xdCommmit);
  EXPECT_EQ(tx.Changed(), 0);
  tx.SetAutoCommit(false);
  EXPECT_EQ(tx.Changed(), TQKTxOptions::cbAutoCommit);
  // SetIsolationName returns true and sets the level for a name it knows. For "Snapshot" it
  // returns false and leaves the isolation as it was.
  EXPECT_TRUE(tx.SetIsolationName("serializible"));
  EXPECT_EQ(tx.Isolation(), xiSerializible);
  EXPECT_EQ(tx.Changed(), TQKTxOptions::cbAutoCommit | TQKTxOptions::cbIsolation);
  // ClearChanged zeroes the mask, so later changes start from nothing.
  tx.ClearChanged();
  EXPECT_TRUE(tx.SetIsolationName("ReadCommited"));
  EXPECT_EQ(tx.Isolation(), xiReadCommitted);
  EXPECT_FALSE(tx.SetIsolationName("Snapshot"));
  EXPECT_EQ(tx.Isolation(), xiReadCommitted);
  TQKTxOptions tx2;
  // SetPropText takes the prefixed enum names.
  tx2.SetPropText("DisconnectAction", "xdNone");
  tx2.SetPropText("Isolation", "xiRepeatableRead");
  EXPECT_EQ(tx2.DisconnectAction(), xdNone);
  EXPECT_EQ(tx2.Isolation(), xiRepeatableRead);
}

// Worker threads read options (getters and snapshots) while the main thread
// writes them.
TEST(TsanStanOption, ConcurrentReadsWhileWriting) {
  Tree t;
  t.manager->format.MapRules().Add(dtBCD, dtDouble);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  // Readers check only what holds under any interleaving. RowsetSize is always at least 1, and the
  // resolved type is one of the two targets the writer alternates.
  auto reader = [&] {
    while (!stop.load()) {
      TQKFetchOptionValues f = t.command->fetch.Snapshot();
      int32_t r = t.command->fetch.RowsetSize();
      TQKDataType d = t.command->format.ResolveDataType(dtBCD, 0, 0, 0, mdSourceToTarget);
      EXPECT_TRUE(f.RowsetSize >= 1 && r >= 1);
      EXPECT_TRUE(d == dtDouble || d == dtCurrency);
      reads.fetch_add(1);
    }
  };
  std::thread a(reader), b(reader);
  for (int i = 0; i < 2000; ++i) {
    // 1 + i % 100 keeps every written rowset size within 1..100.
    t.connection->fetch.SetRowsetSize(1 + i % 100);
    t.manager->fetch.SetMode(i % 2 ? fmAll : fmOnDemand);
    // Rewrites the manager's rule while readers resolve through it from the command.
    t.manager->format.MapRules().Items(0).SetTargetDataType(i % 2 ? dtCurrency : dtDouble);
  }
  while (reads.load() < 100) std::this_thread::yield();
  stop = true;
  a.join();
  b.join();
}
