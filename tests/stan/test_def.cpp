/*
 * Exercises the connection definition layer: the INI reader and writer, lists of definitions
 * loaded from a file, inheritance through a Parent key and the shared settings section, locks,
 * saving with file permissions, connection string splitting, building and masking, option reading
 * and writing, and concurrent use. A list made by ListFor is bound to a file but not loaded; it
 * reads the file on first access unless auto-load is turned off. TempDir gives each test its own
 * folder, removed when the test ends. CodeOf turns a library exception into its code, so error
 * paths are compared by number.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanUtil.h"

using namespace qk;

namespace {

// Returns 0 when f completes and the library error code when it throws EQKException; other
// exception types pass through and fail the test. msg, when given, receives the message.
int CodeOf(const std::function<void()>& f, std::string* msg = nullptr) {
  try {
    f();
  } catch (const EQKException& e) {
    if (msg) *msg = e.Message();
    return e.ErrorCode();
  }
  return 0;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array, not a
    // pointer to a literal.
    char buf[] = "/tmp/qkdefXXXXXX";
    path_ = ::mkdtemp(buf);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& n) const { return path_ + "/" + n; }
  std::string Write(const std::string& n, const std::string& text) const {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the path is returned.
    std::ofstream(File(n)) << text;
    return File(n);
  }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& f) {
  std::ifstream in(f);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned ModeOf(const std::string& f) {
  // st starts zeroed, so a failed stat reports mode 0; only the permission bits are kept for
  // comparison.
  struct stat st {};
  ::stat(f.c_str(), &st);
  return st.st_mode & 0777;
}

TQKPtr<TQKConnectionDefs> ListFor(const std::string& file) {
  // There is no Load call here: the list reads its file on first use.
  auto defs = QKMake<TQKConnectionDefs>();
  defs->GetStorage()->SetFileName(file);
  return defs;
}

// B comes before A in the file, with the settings section between them. Loading sorts by name and
// lifts the settings out as the common parent. A sets its own RowsetSize of 20, B inherits 100,
// and both inherit User_Name=shared.
const char* kFile =
    "[B]\n"
    "DriverID=MSSQL\n"
    "Server=SRV2\n"
    "[QorvikSettings]\n"
    "FetchOptions.RowsetSize= 100\n"
    "User_Name=shared\n"
    "[A]\n"
    "DriverID=MSSQL\n"
    "Server=SRV1\n"
    "Database=Sales\n"
    "Pooled=True\n"
    "FetchOptions.RowsetSize= 20\n";

}  // namespace

// ---------------------------------------------------------------------------
// INI file
// ---------------------------------------------------------------------------
TEST(DefIni, KeepsSectionsKeysCommentsAndOrder) {
  TQKIniFile ini;
  // Keys and section names match without regard to case and keys are trimmed; a value keeps its
  // leading space but loses the trailing one, so "a = 1 " reads as " 1".
  ini.LoadFromText("; head comment\n[S1]\nb=2\n; c\na = 1 \n\n[s2]\nx=\n");
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"S1", "s2"}));
  EXPECT_EQ(ini.ReadString("s1", "A"), " 1");
  EXPECT_TRUE(ini.ValueExists("S2", "x"));
  ini.WriteString("S1", "b", "two");
  ini.WriteString("S1", "c", "3");
  ini.EraseSection("S2");
  ini.WriteString("New", "k", "v");
  // Comments stay in place. A changed key is rewritten where it was, a new key goes at the end of
  // its section, and a new section is appended. The erased section disappears while the blank line
  // before it stays. Untouched entries are also rewritten in key=value form, which is why "a = 1 "
  // comes out as "a= 1".
  EXPECT_EQ(ini.ToText(), "; head comment\n[S1]\nb=two\n; c\na= 1\nc=3\n\n[New]\nk=v\n");
}

TEST(DefIni, RefusesTextThatWouldForgeEntries) {
  TQKIniFile ini;
  // Each refused text would otherwise add a line, a key or a section when the file is read again;
  // a refused write must leave the file as it was, which the empty text at the end confirms.
  EXPECT_THROW(ini.WriteString("S", "Server", "x\nDriverID=evil"), EQKError);
  EXPECT_THROW(ini.WriteString("S", "Server", std::string("x\0y", 3)), EQKError);
  EXPECT_THROW(ini.WriteString("S", "a=b", "v"), EQKError);
  EXPECT_THROW(ini.WriteString("S", "[x", "v"), EQKError);
  EXPECT_THROW(ini.WriteString("S]\n[T", "k", "v"), EQKError);
  try {
    ini.WriteString("S", "Password", "secret\r\nx");
  } catch (const EQKError& e) {
    // The error text must not echo the rejected value.
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);  // never in messages
  }
  EXPECT_EQ(ini.ToText(), "");
}

// What is written reads back the same, or is refused when written.
TEST(DefIni, WhatIsWrittenReadsBackOrIsRefused) {
  // The cases cover leading and trailing spaces, tabs, the three bytes \xEF\xBB\xBF at the start
  // of a key or value, and an empty value.
  struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"k", "plain"}, {"k", " lead"}, {"k", "trail "}, {"k", "tab\t"}, {"k", "mid\tdle"},
      {"\xEF\xBB\xBF", "bom key"}, {"\xEF\xBB\xBFk", "v"}, {"k", "\xEF\xBB\xBF"}, {"k", ""},
  };
  for (const auto& c : cases) {
    TQKIniFile ini;
    bool written = true;
    try {
      ini.WriteString("S", c.key, c.value);
    } catch (const EQKError&) {
      written = false;
    }
    TQKIniFile back;
    back.LoadFromText(ini.ToText());
    // A write either succeeds and reads back exactly, or throws and leaves nothing behind.
    if (written) {
      EXPECT_TRUE(back.ValueExists("S", c.key)) << c.key;
      EXPECT_EQ(back.ReadString("S", c.key, "<none>"), c.value) << c.key << "=" << c.value;
    } else {
      EXPECT_EQ(ini.ToText(), "") << c.key;
    }
  }
  // A stray CR at the end of a line is no part of the value, so a file read
  // and written again reads back the same.
  TQKIniFile ini;
  // Both CRs before the newline are dropped from k, and j loses its trailing space as well;
  // writing and reading again then gives the same text.
  ini.LoadFromText("[S]\nk=v\r\r\nj=w \r\n");
  EXPECT_EQ(ini.ReadString("S", "k"), "v");
  EXPECT_EQ(ini.ReadString("S", "j"), "w");
  TQKIniFile again;
  again.LoadFromText(ini.ToText());
  EXPECT_EQ(again.ToText(), ini.ToText());
}

// ---------------------------------------------------------------------------
// Loading, inheritance and the settings section
// ---------------------------------------------------------------------------
TEST(Def, LoadOrdersSectionsAndMakesTheSettingsEveryonesParent) {
  TempDir dir;
  auto defs = ListFor(dir.Write("c.ini", kFile));
  // The list holds two definitions: the settings section does not count and cannot be found by
  // name.
  ASSERT_EQ(defs->Count(), 2);
  EXPECT_TRUE(defs->GetLoaded());
  EXPECT_EQ(defs->Items(0)->GetName(), "A");
  EXPECT_EQ(defs->Items(1)->GetName(), "B");
  EXPECT_FALSE(defs->FindDefinition("QorvikSettings"));
  auto a = defs->ConnectionDefByName("a");
  auto b = defs->ConnectionDefByName("B");
  EXPECT_EQ(a->GetParent()->GetAsString("FetchOptions.RowsetSize"), "100");
  // Both definitions share one settings object as their parent.
  EXPECT_EQ(a->GetParent().Get(), b->GetParent().Get());
  EXPECT_EQ(a->GetAsInteger("FetchOptions.RowsetSize"), 20);  // own value wins
  EXPECT_EQ(b->GetAsInteger("fetchoptions.rowsetsize"), 100);
  EXPECT_EQ(b->GetUserName(), "shared");
  EXPECT_TRUE(a->GetPooled());
  EXPECT_EQ(a->GetDriverID(), "MSSQL");
  int32_t depth = 0;
  // User_Name is not in B but in its parent, one level up, so depth is 1; a key found nowhere
  // leaves depth at INT32_MAX.
  EXPECT_TRUE(b->HasValueDepth("User_Name", depth));
  EXPECT_EQ(depth, 1);
  EXPECT_FALSE(b->HasValueDepth("Nope", depth));
  EXPECT_EQ(depth, INT32_MAX);
  // The settings' own name is not inherited.
  EXPECT_EQ(a->GetParent()->GetName(), "QorvikSettings");
  // Only A's own option lines are returned, not the inherited RowsetSize of 100.
  auto opts = a->ReadOptionLines();
  ASSERT_EQ(opts.size(), 1u);
  EXPECT_EQ(opts[0].second, "20");
}

TEST(Def, LoadTwiceRaises253AndAMissingFileIsNotAnError) {
  TempDir dir;
  auto defs = ListFor(dir.Write("c.ini", kFile));
  defs->Load();
  // A list loads once; a second Load raises ecDefListAlreadyLoaded instead of reading the file
  // again.
  EXPECT_EQ(CodeOf([&] { defs->Load(); }), ecDefListAlreadyLoaded);
  auto none = ListFor(dir.File("missing.ini"));
  // A missing file is not an error, but the list stays unloaded and empty, and lookups then fail
  // with ecDefNotFound.
  EXPECT_NO_THROW(none->Load());
  EXPECT_FALSE(none->GetLoaded());
  EXPECT_EQ(none->Count(), 0);
  std::string msg;
  EXPECT_EQ(CodeOf([&] { none->DefinitionByName("X"); }, &msg), ecDefNotFound);
  EXPECT_EQ(msg, "[Qorvik][Stan][Def]-254. Definition with name [X] is not found");
}

TEST(Def, ChildValuesInheritAndValuesCompareExactly) {
  TempDir dir;
  auto defs = ListFor(dir.Write("c.ini", kFile));
  auto b = defs->ConnectionDefByName("B");
  // Counts only B's own parameters, not the inherited ones.
  auto own = [&] { return b->GetParams().size(); };
  size_t before = own();
  // A setter compares with the inherited value: an equal value adds no own entry and leaves the
  // state unchanged, while a different one adds an entry and marks the definition modified.
  b->SetUserName("shared");  // what it already inherits: nothing changes
  EXPECT_EQ(own(), before);
  EXPECT_EQ(b->GetState(), dsUnchanged);
  b->SetUserName("other");
  EXPECT_EQ(own(), before + 1);
  EXPECT_EQ(b->GetState(), dsModified);
  // The comparison is case-sensitive, so SHARED is kept as an own value instead of falling back to
  // the inherited one.
  b->SetUserName("SHARED");  // differs in case: a different value, kept
  EXPECT_EQ(b->GetUserName(), "SHARED");
  EXPECT_EQ(own(), before + 1);
  b->SetUserName("shared");  // equal again: inherited again
  EXPECT_EQ(own(), before);
  // A password differing only in case from the parent's survives a reload.
  auto settings = b->GetParent();
  settings->SetAsString("Password", "Secret");
  b->SetPassword("secret");
  EXPECT_EQ(b->GetPassword(), "secret");
  // SetParams runs the step that drops own values equal to inherited ones; the password differing
  // from Secret only in case must survive it.
  b->SetParams(b->GetParams());  // cleaning runs again
  EXPECT_EQ(b->GetPassword(), "secret");
}

TEST(Def, ParentByNameAndCircularReferences) {
  auto defs = QKMake<TQKConnectionDefs>();
  defs->SetAutoLoad(false);
  auto base = defs->AddConnectionDef();
  base->SetName("Base");
  base->SetAsString("Server", "S");
  auto child = defs->AddConnectionDef();
  child->SetName("Child");
  // The Parent key names the parent; the name is looked up without regard to case.
  child->SetAsString("Parent", "base");
  EXPECT_EQ(child->GetAsString("Server"), "S");
  // A direct loop is refused when the parent is set.
  EXPECT_EQ(CodeOf([&] { child->SetParent(child.Get()); }), ecDefCircularReference);
  // A loop through names is caught when read, never a crash.
  base->SetAsString("Parent", "Child");
  // Base now names Child as its parent, a loop visible only through names; it is found when a
  // value is looked up through the chain.
  EXPECT_EQ(CodeOf([&] { child->GetAsString("Missing"); }), ecDefCircularReference);
  // SetParams replaces all of Base's values, which removes its Parent key and ends the loop.
  base->SetParams({"Name=Base", "Server=S"});
  child->SetAsString("Parent", "Nobody");
  // A parent name that matches no definition fails on read with ecDefNotFound.
  EXPECT_EQ(CodeOf([&] { child->GetAsString("Server"); }), ecDefNotFound);
}

TEST(Def, RenameToAnExistingNameRaises255AndKeepsTheOldName) {
  TempDir dir;
  auto defs = ListFor(dir.Write("c.ini", kFile));
  auto a = defs->DefinitionByName("A");
  std::string msg;
  // Names compare without regard to case, so b collides with the loaded B.
  EXPECT_EQ(CodeOf([&] { a->SetName("b"); }, &msg), ecDefDuplicateName);
  EXPECT_EQ(msg, "[Qorvik][Stan][Def]-255. Definition name [b] is duplicated");
  EXPECT_EQ(a->GetName(), "A");
}

TEST(Def, LocksForbidChangeAndDelete) {
  TempDir dir;
  auto defs = ListFor(dir.Write("c.ini", kFile));
  auto a = defs->DefinitionByName("A");
  // Lock takes an owner id and a set: dlChange forbids edits, dlDelete forbids deletion, and a
  // different owner cannot lock. The same owner replaces its set, and an empty set unlocks.
  a->Lock(1, {dlChange});
  std::string msg;
  EXPECT_EQ(CodeOf([&] { a->SetAsString("Server", "X"); }, &msg), ecDefHasConnection);
  EXPECT_EQ(msg, "[Qorvik][Stan][Def]-251. Cannot change definition [A]. It has accosiated connection");
  EXPECT_EQ(CodeOf([&] { a->Lock(2, {dlChange}); }), ecDefHasConnection);  // another owner
  a->Lock(1, {dlDelete});                                   // same owner replaces the set
  EXPECT_NO_THROW(a->SetAsString("Server", "X"));
  EXPECT_EQ(CodeOf([&] { a->Delete(); }, &msg), ecDefHasConnection);
  EXPECT_NE(msg.find("Cannot delete definition [A]"), std::string::npos);
  a->Lock(1, {});  // unlock
  EXPECT_NO_THROW(a->Delete());
  EXPECT_EQ(a->GetState(), dsDeleted);
}

TEST(Def, ClearNamesUniquelyAndMarkPersistentNeedsAListedName) {
  auto defs = QKMake<TQKConnectionDefs>();
  defs->SetAutoLoad(false);
  auto d1 = defs->Add();
  auto d2 = defs->Add();
  // Unnamed definitions get a counter suffix, so every name in the list stays unique.
  EXPECT_EQ(d1->GetName(), "Unnamed");
  EXPECT_EQ(d2->GetName(), "Unnamed_1");
  // Add makes a temporary definition, MarkPersistent makes it saved with the file, and
  // CreateDefinition makes a private one outside the list, which cannot become persistent.
  EXPECT_EQ(d1->GetStyle(), stTemporary);
  d1->MarkPersistent();
  EXPECT_EQ(d1->GetStyle(), stPersistent);
  auto priv = defs->CreateDefinition();
  EXPECT_EQ(priv->GetStyle(), stPrivate);
  EXPECT_EQ(CodeOf([&] { priv->MarkPersistent(); }), ecDefCannotPersist);
  // Cancel on a temporary definition removes it from the list.
  d2->Cancel();  // temporary: removed
  EXPECT_EQ(defs->Count(), 1);
}

// ---------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------
TEST(Def, ApplyWritesAddsRenamesAndDeletesSections) {
  TempDir dir;
  std::string file = dir.Write("c.ini", kFile);
  auto defs = ListFor(file);
  auto n = defs->AddConnectionDef();
  n->SetName("New");
  n->SetDriverID("MySQL");
  n->MarkPersistent();
  // Each Apply writes at once, so the fresh list below sees all three changes: New added, B
  // renamed to B2 with its values, and A gone.
  n->Apply();
  auto b = defs->DefinitionByName("B");
  b->SetName("B2");
  b->Apply();
  auto a = defs->DefinitionByName("A");
  a->Delete();
  a->Apply();
  EXPECT_FALSE(defs->FindDefinition("A"));

  auto again = ListFor(file);
  EXPECT_EQ(again->Count(), 2);
  EXPECT_EQ(again->DefinitionByName("New")->GetAsString("DriverID"), "MySQL");
  EXPECT_EQ(again->DefinitionByName("B2")->GetAsString("Server"), "SRV2");
  EXPECT_FALSE(again->FindDefinition("B"));
  // The definition name is the section header, never a Name= line.
  EXPECT_EQ(ReadAll(file).find("\nName="), std::string::npos);  // the name is the section
}

TEST(Def, CancelRereadsAModifiedDefinition) {
  TempDir dir;
  auto defs = ListFor(dir.Write("c.ini", kFile));
  auto a = defs->DefinitionByName("A");
  a->SetAsString("Server", "Changed");
  // Cancel rereads the definition from the file: the change is lost, the state returns to
  // unchanged, and the settings parent is still attached.
  a->Cancel();
  EXPECT_EQ(a->GetAsString("Server"), "SRV1");
  EXPECT_EQ(a->GetState(), dsUnchanged);
  EXPECT_EQ(a->GetParent()->GetAsString("FetchOptions.RowsetSize"), "100");
}

TEST(Def, AFileHoldingAPasswordIsWrittenForItsOwnerOnly) {
  TempDir dir;
  std::string plain = dir.Write("plain.ini", "[A]\nDriverID=MSSQL\n");
  ::chmod(plain.c_str(), 0644);
  auto d1 = ListFor(plain);
  auto a = d1->DefinitionByName("A");
  a->SetAsString("Server", "S");
  a->Apply();
  // Without a password, the file mode is left as it was.
  EXPECT_EQ(ModeOf(plain), 0644u);
  a->SetAsString("Password", "p4ss");
  a->Apply();
  // Once a password is stored, the file is rewritten readable and writable by its owner only, with
  // the password kept as plain text.
  EXPECT_EQ(ModeOf(plain), 0600u);
  EXPECT_NE(ReadAll(plain).find("Password=p4ss"), std::string::npos);  // the format keeps it as text

  std::string fresh = dir.File("fresh.ini");
  auto d2 = ListFor(fresh);
  auto n = d2->AddConnectionDef();
  n->SetName("N");
  n->SetPassword("x");
  n->MarkPersistent();
  d2->ApplyAll();
  // A new file holding a password is created with that mode from the start.
  EXPECT_EQ(ModeOf(fresh), 0600u);
}

TEST(Def, FileLookupOrder) {
  TempDir dir;
  auto st = QKMake<TQKFileDefinitionStorage>();
  st->SetDefaultFileName("no-such-default-file.ini");
  // The default file name is used only if such a file exists; here it does not, so the actual name
  // is empty.
  EXPECT_EQ(st->GetActualFileName(), "");
  st->SetGlobalFileName(dir.File("global.ini"));
  // A global name is returned even though no file exists there.
  EXPECT_EQ(st->GetActualFileName(), dir.File("global.ini"));
  st->SetFileName("local.ini");  // no directory: the program's folder
  // An explicit file name wins over the global one; without a folder, it is taken from the
  // program's folder.
  EXPECT_EQ(st->GetActualFileName(), QKProgramDir() + "/local.ini");
  st->SetFileName(dir.File("x.ini"));
  EXPECT_EQ(st->GetActualFileName(), dir.File("x.ini"));
}

// ---------------------------------------------------------------------------
// Connection strings
// ---------------------------------------------------------------------------
TEST(DefConnString, ParseWithKeywordsLeavesUnknownItemsAsRest) {
  TQKPtr<IQKStanConnectionDef> d(new TQKConnectionDefStandalone());
  // Each entry pairs a definition name with the keyword used in the string.
  std::vector<std::string> kw{"Server=SERVER", "Database=DATABASE"};
  std::string rest;
  // Braces quote a value holding ';'; Foo matches no keyword and goes to rest.
  d->ParseString("Server=x;Database={a;b};Foo", &kw, &rest);
  EXPECT_EQ(d->GetAsString("Server"), "x");
  EXPECT_EQ(d->GetAsString("Database"), "a;b");
  EXPECT_EQ(rest, "Foo");
}

TEST(DefConnString, SplitEdgeCases) {
  // Inside braces a doubled '}' stands for one '}' and a '{' is plain text. Double quotes also
  // quote, and spaces around keys and values are trimmed. An empty item is skipped, a key without
  // '=' gets an empty value, and an unterminated brace runs to the end of the text.
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> items;
  } cases[] = {
      {"A=1;B={x;y};C=\"p;q\"", {{"A", "1"}, {"B", "x;y"}, {"C", "p;q"}}},
      {"PWD={a}}b};X=1", {{"PWD", "a}b"}, {"X", "1"}}},
      {"D={a{b}}c}", {{"D", "a{b}c"}}},  // "{" inside braces is plain text
      {" A = 1 ; ;B", {{"A", "1"}, {"B", ""}}},
      {"E={open;DRIVER=x", {{"E", "open;DRIVER=x"}}},  // unterminated: one value
      {"F=\"q\";G=2", {{"F", "q"}, {"G", "2"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(QKSplitConnString(c.text), c.items) << c.text;
}

TEST(DefConnString, BuildQuotesValuesAndFollowsTheKeywordOrder) {
  TQKPtr<IQKStanConnectionDef> d(new TQKConnectionDefStandalone());
  d->SetAsString("Database", "a;b");
  d->SetAsString("Server", "srv");
  d->SetAsString("Quoted", "\"already quoted\"");
  d->SetAsString("Empty", "");
  std::vector<std::string> kw{"Server=SERVER", "Database=DATABASE", "Quoted"};
  // The order follows the keyword list, not the order set, and names are replaced by their
  // keywords. A value holding ';' is braced, an already quoted value is left as is, and an empty
  // value is not written.
  EXPECT_EQ(d->BuildString(&kw), "SERVER=srv;DATABASE={a;b};Quoted=\"already quoted\"");
  // Without a list every name goes, in order of appearance.
  TQKPtr<IQKStanConnectionDef> e(new TQKConnectionDefStandalone());
  e->SetAsString("X", "1");
  e->SetAsString("Y", "{ok}");
  EXPECT_EQ(e->BuildString(nullptr), "X=1;Y={ok}");
}

TEST(DefConnString, InjectedAttributesStayInsideTheValue) {
  // Each password tries to close its quoting early and start a DRIVER item.
  const std::string evil[] = {
      "x};DRIVER=/tmp/evil.so",
      "{x};DRIVER=/tmp/evil.so;{y}",
      "\"x\";DRIVER=/tmp/evil.so;\"",
      "x}}};DRIVER=/tmp/evil.so;{",
  };
  for (const std::string& pw : evil) {
    TQKPtr<IQKStanConnectionDef> d(new TQKConnectionDefStandalone());
    d->SetAsString("UID", "app");
    d->SetPassword(pw);
    std::vector<std::string> kw{"UID", "Password=PWD"};
    std::string cs = d->BuildString(&kw);
    auto items = QKSplitConnString(cs);
    // The built string must split into exactly UID and PWD, with the password back verbatim.
    ASSERT_EQ(items.size(), 2u) << cs;
    EXPECT_EQ(items[1].first, "PWD");
    EXPECT_EQ(items[1].second, pw) << cs;
    // And it reads back through the definition parser unchanged.
    TQKPtr<IQKStanConnectionDef> back(new TQKConnectionDefStandalone());
    back->ParseString(cs, nullptr, nullptr);
    EXPECT_EQ(back->GetAsString("PWD"), pw);
    // Reading the string back must not create a DRIVER entry.
    EXPECT_FALSE(back->HasValue("DRIVER"));
  }
}

TEST(DefConnString, PasswordsAreNotExpandedButOtherValuesAre) {
  ::setenv("QK_DEF_TEST_DIR", "/data/x", 1);
  // Clears cached expansions so the variable set just above is seen.
  QKClearExpansionCache();
  TQKPtr<IQKStanConnectionDef> d(new TQKConnectionDefStandalone());
  d->SetDatabase("$(QK_DEF_TEST_DIR)/db");
  d->SetPassword("pa$(QK_DEF_TEST_DIR)ss");
  // $(NAME) is replaced from the environment.
  EXPECT_EQ(d->GetExpandedDatabase(), "/data/x/db");
  std::vector<std::string> kw{"Database", "Password"};
  // BuildString expands the database but leaves the password text untouched and braced.
  EXPECT_EQ(d->BuildString(&kw), "Database=/data/x/db;Password={pa$(QK_DEF_TEST_DIR)ss}");
  // Masking replaces the value of each secret key with ***, braced or not, and leaves other items
  // as they are.
  EXPECT_EQ(QKMaskConnString("UID=a;PWD={x;y};Password=z;Server=s"), "UID=a;PWD=***;Password=***;Server=s");
}

TEST(Def, UserNameTakesTheNearerOfTheTwoKeys) {
  auto defs = QKMake<TQKConnectionDefs>();
  defs->SetAutoLoad(false);
  auto p = defs->AddConnectionDef();
  p->SetName("P");
  p->SetAsString("User_Name", "parentUser");
  auto c = defs->AddConnectionDef();
  c->SetName("C");
  c->SetParent(p.Get());
  // The child has "User name" while its parent has "User_Name"; the key found nearer in the chain
  // wins.
  c->SetAsString("User name", "childUser");
  EXPECT_EQ(c->GetUserName(), "childUser");
  c->SetUserName("written");
  EXPECT_EQ(c->GetUserName(), "written");
  // SetUserName writes User_Name and removes the child's other spelling.
  EXPECT_TRUE(c->OwnValue("User_Name"));
  EXPECT_FALSE(c->OwnValue("User name"));
}

TEST(Def, OverrideByAndOptionLines) {
  TQKPtr<IQKStanConnectionDef> a(new TQKConnectionDefStandalone());
  TQKPtr<IQKStanConnectionDef> b(new TQKConnectionDefStandalone());
  a->SetAsString("Server", "s1");
  b->SetAsString("Server", "s2");
  b->SetAsString("Database", "");
  b->SetAsString("FormatOptions.MaxBcdPrecision", "18");
  // b's values overwrite a's, but b's empty Database is not copied.
  a->OverrideBy(b.Get(), false);
  EXPECT_EQ(a->GetAsString("Server"), "s2");
  EXPECT_FALSE(a->OwnValue("Database"));
  // WriteOptionLines replaces all option lines, so the MaxBcdPrecision copied from b is gone and
  // one line remains.
  a->WriteOptionLines({{"FetchOptions.Mode", "fmAll"}});
  auto lines = a->ReadOptionLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "FetchOptions.Mode");
}

TEST(TsanDef, ConcurrentReadersOfOneList) {
  TempDir dir;
  // The list is not loaded yet, so the first lookups also race to load it.
  auto defs = ListFor(dir.Write("c.ini", kFile));
  std::vector<std::thread> ts;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (defs->FindDefinition(i % 2 ? "A" : "b")) ++found;
    });
  for (auto& t : ts) t.join();
  // 4 threads times 50 lookups, each finding A or, without regard to case, B.
  EXPECT_EQ(found, 200);
}

TEST(Def, FactoriesMakeDefinitionsAndLists) {
  QKStanDefRegister();
  QKLibraryStart();
  auto l1 = QKCreateInterface<IQKStanConnectionDefs>();
  auto l2 = QKCreateInterface<IQKStanConnectionDefs>();
  ASSERT_TRUE(l1 && l2);
  // The list factory builds a new list on each call.
  EXPECT_NE(l1.Get(), l2.Get());
  auto d = QKCreateInterface<IQKStanConnectionDef>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetStyle(), stPrivate);
  EXPECT_EQ(l1->GetStorage()->GetDefaultFileName(), "QorvikConnectionDefs.ini");
}

TEST(Def, OptionsTravelThroughTheDefinitionAndItsSettings) {
  TempDir dir;
  auto defs = ListFor(dir.Write("c.ini", kFile));
  auto a = defs->ConnectionDefByName("A");
  auto b = defs->ConnectionDefByName("B");
  TQKFetchOptions fa, fb;
  // Null option objects are skipped; only the fetch options are filled.
  a->ReadOptions(nullptr, nullptr, nullptr, &fa);
  b->ReadOptions(nullptr, nullptr, nullptr, &fb);
  EXPECT_EQ(fa.RowsetSize(), 20);   // its own line
  EXPECT_EQ(fb.RowsetSize(), 100);  // from the settings section
  // Written back: only what is assigned and differs from the default, one
  // line per property.
  TQKFetchOptions f;
  f.SetMode(TQKFetchMode::fmAll);
  f.SetRowsetSize(60);
  TQKFormatOptions fmt;
  fmt.SetMaxBcdPrecision(18);
  // Only assigned values that differ from the default are written, one line per property.
  b->WriteOptions(&fmt, nullptr, nullptr, &f);
  TQKFetchOptions back;
  TQKFormatOptions fmtBack;
  b->ReadOptions(&fmtBack, nullptr, nullptr, &back);
  EXPECT_EQ(back.Mode(), TQKFetchMode::fmAll);
  EXPECT_EQ(back.RowsetSize(), 60);
  EXPECT_EQ(fmtBack.MaxBcdPrecision(), 18);
  b->Apply();
  // Apply stores the new value, so a fresh list reads 60.
  EXPECT_EQ(ListFor(dir.File("c.ini"))->ConnectionDefByName("B")->GetAsString("FetchOptions.RowsetSize"), "60");
}

// ---------------------------------------------------------------------------
// Faults found under attack
// ---------------------------------------------------------------------------
TEST(Def, AParentThatSortsAfterItsChildLoads) {
  TempDir dir;
  // A_child sorts before its parent Z_base, so resolving parents while loading must not depend on
  // order; Count must not throw.
  auto defs = ListFor(dir.Write("c.ini", "[A_child]\nParent=Z_base\nDatabase=mine\n[Z_base]\nServer=S9\n"));
  ASSERT_EQ(CodeOf([&] { defs->Count(); }), 0);
  auto child = defs->ConnectionDefByName("A_child");
  EXPECT_EQ(child->GetAsString("Server"), "S9");
  EXPECT_EQ(child->GetParent()->GetName(), "Z_base");
  EXPECT_EQ(child->GetDatabase(), "mine");
}

TEST(Def, AFailedApplyKeepsTheChangeForARetry) {
  TempDir dir;
  std::string file = dir.Write("c.ini", kFile);
  auto defs = ListFor(file);
  auto a = defs->DefinitionByName("A");
  a->SetAsString("Server", "Moved");
  auto n = defs->AddConnectionDef();
  n->SetName("Fresh");
  n->MarkPersistent();
  // The folder becomes read-only: writing the file fails.
  std::string folder = file.substr(0, file.rfind('/'));
  ::chmod(folder.c_str(), 0555);
  // Only the folder loses write permission; a process that can write anyway skips the failure
  // checks.
  bool writable = ::access(folder.c_str(), W_OK) == 0;  // true only for root
  if (!writable) {
    // A failed save keeps A modified and Fresh new, so the later ApplyAll can still write them.
    EXPECT_THROW(a->Apply(), EQKError);
    EXPECT_EQ(a->GetState(), dsModified);
    EXPECT_THROW(defs->ApplyAll(), EQKError);
    EXPECT_EQ(a->GetState(), dsModified);
    EXPECT_EQ(n->GetState(), dsNew);
  }
  ::chmod(folder.c_str(), 0755);
  defs->ApplyAll();
  auto again = ListFor(file);
  EXPECT_EQ(again->DefinitionByName("A")->GetAsString("Server"), "Moved");
  EXPECT_TRUE(again->FindDefinition("Fresh"));
}

TEST(Def, AFailedApplyThroughAnUnwritableFileNameKeepsTheChange) {
  TempDir dir;
  std::string file = dir.Write("c.ini", kFile);
  auto defs = ListFor(file);
  auto a = defs->DefinitionByName("A");
  a->SetAsString("Server", "Moved");
  // The storage now points into a folder that does not exist, so writing fails.
  defs->GetStorage()->SetFileName(dir.File("no/such/folder/c.ini"));
  EXPECT_THROW(a->Apply(), EQKError);
  EXPECT_EQ(a->GetState(), dsModified);
  defs->GetStorage()->SetFileName(file);
  a->Apply();  // the retry writes the change
  EXPECT_EQ(ListFor(file)->DefinitionByName("A")->GetAsString("Server"), "Moved");
}

TEST(Def, ADefinitionAddedBeforeTheFirstLoadStaysItselfAndParentOfNone) {
  TempDir dir;
  auto defs = ListFor(dir.Write("c.ini", kFile));
  defs->SetAutoLoad(false);
  auto early = defs->AddConnectionDef();
  early->SetName("Early");
  early->SetAsString("Server", "EARLY");
  early->SetPooled(true);
  // Loading keeps the definition added before it, alongside A and B.
  defs->Load();
  ASSERT_EQ(defs->Count(), 3);
  EXPECT_TRUE(defs->FindDefinition("Early"));
  EXPECT_FALSE(defs->FindDefinition("QorvikSettings"));
  auto b = defs->ConnectionDefByName("B");
  EXPECT_EQ(b->GetAsString("Server"), "SRV2");
  // Loaded definitions do not pick up values from the early one.
  EXPECT_FALSE(b->GetPooled());
  EXPECT_EQ(b->GetParent()->GetName(), "QorvikSettings");
  EXPECT_EQ(b->GetAsString("FetchOptions.RowsetSize"), "100");
  for (int i = 0; i < defs->Count(); ++i) EXPECT_NE(defs->Items(i)->GetName(), "QorvikSettings");
  // The early definition inherits the settings like every other one.
  EXPECT_EQ(early->GetAsString("User_Name"), "shared");
}

TEST(Def, KeysHoldingAnEqualSignAreRefused) {
  TQKPtr<IQKStanConnectionDef> d(new TQKConnectionDefStandalone());
  // A key holding '=' is refused, and nothing is stored under either spelling.
  EXPECT_THROW(d->SetAsString("Opt=1", "v"), EQKError);
  EXPECT_FALSE(d->HasValue("Opt"));
  EXPECT_FALSE(d->HasValue("Opt=1"));
  d->SetAsString("Opt", "1=v");  // "=" in a value is fine
  TQKPtr<IQKStanConnectionDef> copy(new TQKConnectionDefStandalone());
  copy->OverrideBy(d.Get(), true);
  // With '=' only in the value, the copy made by OverrideBy keeps the whole value.
  EXPECT_EQ(copy->GetAsString("Opt"), "1=v");
}

TEST(TsanDef, ReadersAndOneWriterThatDeletesAndAdds) {
  TempDir dir;
  // D0 to D7 name Base as their parent and Base inherits the settings, so Server reads S1; there
  // are nine definitions because the settings are not listed.
  std::string text = "[QorvikSettings]\nServer=S0\n";
  for (int i = 0; i < 8; ++i)
    text += "[D" + std::to_string(i) + "]\nParent=Base\nDatabase=db" + std::to_string(i) + "\n";
  text += "[Base]\nServer=S1\n";
  auto defs = ListFor(dir.Write("c.ini", text));
  ASSERT_EQ(defs->Count(), 9);
  std::atomic<int> finished{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto d = defs->FindConnectionDef("D" + std::to_string((i + t) % 8));
        if (!d) continue;
        try {
          std::string s = d->GetAsString("Server");
          if (s == "S1" || s == "S0" || s.empty()) ++reads;
          (void)d->GetParent();
        } catch (const EQKException& e) {
          // The parent was deleted: 254 names it.
          EXPECT_EQ(e.ErrorCode(), ecDefNotFound);
        }
      }
      ++finished;
    });
  // The writer adds and removes definitions while the readers run: every
  // removal makes all definitions resolve their parent again.
  for (int round = 0; round < 5000 && finished < 3; ++round) {
    auto x = defs->AddConnectionDef();
    x->SetName("Tmp" + std::to_string(round));
    x->SetAsString("Server", "T");
    x->Delete();  // a temporary definition leaves the list at once
  }
  for (auto& r : readers) r.join();
  EXPECT_GT(reads.load(), 0);
}

TEST(DefConnString, MaskingSplitsAsODBCDoesAndKnowsMoreSecretKeys) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      // Double quotes do not quote for ODBC: the PWD item is the driver's own.
      {"UID=\"x;PWD=secret;Z=\";Server=s", "UID=\"x;PWD=***;Z=\";Server=s"},
      {"Passwd=p1;Secret=p2;Token=p3;ApiKey=p4;Server=s", "Passwd=***;Secret=***;Token=***;ApiKey=***;Server=s"},
      {"access_token={a;b};User=u", "access_token=***;User=u"},
      {"PWD={unterminated;Server=s", "PWD=***"},
  };
  // Braced secrets are masked whole, and an unterminated brace masks the rest of the text.
  for (const auto& c : cases) EXPECT_EQ(QKMaskConnString(c.in), c.out) << c.in;
  // Secret keys include names beyond password spellings, such as client_secret.
  EXPECT_TRUE(QKIsSecretKey("Passwd"));
  EXPECT_TRUE(QKIsSecretKey("client_secret"));
  EXPECT_FALSE(QKIsSecretKey("Server"));
}

TEST(Def, SecretsOfADefinitionAndItsParentsAreRedactedFromTexts) {
  TempDir dir;
  auto defs = ListFor(dir.Write("c.ini", "[Base]\nPassword=top$ecret\n[Child]\nParent=Base\nToken=tk-42\n"));
  auto child = defs->ConnectionDefByName("Child");
  // Secrets come from the definition and its parents: Token from Child and Password from Base.
  std::vector<std::string> secrets = QKDefinitionSecrets(child.Get());
  ASSERT_EQ(secrets.size(), 2u);
  // Every occurrence of a secret in free text becomes ***.
  EXPECT_EQ(QKRedactSecrets("login failed for DSN=x;PWD=top$ecret;TOKEN=tk-42", secrets),
            "login failed for DSN=x;PWD=***;TOKEN=***");
}

namespace {
std::vector<std::string> gWarnings;
// Records each warning's text; the second argument is ignored.
void CatchWarning(const std::string& text, const std::string&) { gWarnings.push_back(text); }
}  // namespace

TEST(Def, OptionsInTheComponentFormAndOnlyDifferencesAreWritten) {
  TempDir dir;
  auto defs = ListFor(dir.Write("c.ini",
                                "[A]\n"
                                "FormatOptions.MapRules= < item SourceDataType = dtBCD TargetDataType = dtDouble end>\n"
                                "FetchOptions.RowsetSiz= 5\n"  // misspelt: reported, not fatal
                                "FetchOptions.RowsetSize= 7\n"));
  auto a = defs->ConnectionDefByName("A");
  gWarnings.clear();
  // The warning procedure is global, so it is reset right after the read.
  QKSetWarningProc(CatchWarning);
  TQKFormatOptions fmt;
  TQKFetchOptions fetch;
  a->ReadOptions(&fmt, nullptr, nullptr, &fetch);
  QKSetWarningProc(nullptr);
  // The misspelt key gives one warning and reading goes on, so the correct line still sets 7.
  EXPECT_EQ(fetch.RowsetSize(), 7);
  ASSERT_EQ(gWarnings.size(), 1u);
  EXPECT_NE(gWarnings[0].find("FetchOptions.RowsetSiz"), std::string::npos) << gWarnings[0];
  ASSERT_EQ(fmt.MapRules().Count(), 1);
  EXPECT_EQ(fmt.MapRules().Items(0).Data().SourceDataType, dtBCD);
  EXPECT_EQ(fmt.MapRules().Items(0).Data().TargetDataType, dtDouble);

  // Written back: the rules in the same form; a value equal to its default
  // is not written at all.
  TQKFetchOptions f2;
  f2.SetRowsetSize(50);  // the default
  f2.SetRecsMax(3);
  a->WriteOptions(&fmt, nullptr, nullptr, &f2);
  EXPECT_EQ(a->GetAsString("FormatOptions.MapRules"),
            "< item SourceDataType = dtBCD TargetDataType = dtDouble end>");
  // 50 is the default, so nothing is written and A's own 7 is removed as well.
  EXPECT_FALSE(a->OwnValue("FetchOptions.RowsetSize"));
  EXPECT_EQ(a->GetAsString("FetchOptions.RecsMax"), "3");
  TQKFormatOptions back;
  a->ReadOptions(&back, nullptr, nullptr, nullptr);
  ASSERT_EQ(back.MapRules().Count(), 1);
  EXPECT_EQ(back.MapRules().Items(0).Data(), fmt.MapRules().Items(0).Data());
}

namespace qk {
namespace {

// Found by fuzzing: sections of one name read as one; trailing CRs never
// survive a round trip differently; a value after a control character keeps
// its braced form.
TEST(DefIni, SectionsOfOneNameReadAsOneAndCRsRoundTrip) {
  TQKIniFile ini;
  // Headers that differ only in case open the same section.
  ini.LoadFromText("[S]\n[s]\nk=v\n");
  EXPECT_TRUE(ini.ValueExists("S", "k"));
  EXPECT_EQ(ini.ReadString("S", "k", "none"), "v");
  ini.WriteString("S", "k", "w");
  EXPECT_EQ(ini.ReadString("s", "k", "none"), "w");
  ini.DeleteKey("S", "k");
  EXPECT_FALSE(ini.ValueExists("S", "k"));

  TQKIniFile cr;
  // Text made only of CRs must give the same text after a second round trip.
  cr.LoadFromText("\r\r");
  std::string once = cr.ToText();
  TQKIniFile again;
  again.LoadFromText(once);
  EXPECT_EQ(again.ToText(), once);
}

TEST(DefConnString, ABracedValueAfterAControlCharacterReadsAsBraced) {
  // The control character before the brace does not stop the value from being read as braced, with
  // the doubled '}' reduced to one.
  auto items = QKSplitConnString(std::string_view("K=\x01{x}}y}", 10));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].second, "x}y");
  // QKQuoteConnValue quotes the value so that splitting it again returns the same text.
  std::string built = "K=" + QKQuoteConnValue(items[0].second);
  EXPECT_EQ(QKSplitConnString(built)[0].second, "x}y");
}

}  // namespace
}  // namespace qk
