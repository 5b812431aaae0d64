// Core types: GUIDs, reference counting, the factory, errors and messages.
#include <gtest/gtest.h>

#include <thread>

#include "stan/nzQKStanError.h"
#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanIntf.h"

using namespace qk;

// The number given to QKLibraryGUID shows up as the last four hex digits of the text form, and
// TryParse must accept lower-case digits for the same value. The rejected inputs are, in order:
// empty text, text without braces, a non-hex last digit, and a dash moved one place so the groups
// have the wrong lengths.
TEST(Guid, TextRoundTrip) {
  TQKGUID g = QKLibraryGUID(0x2101);
  EXPECT_EQ(g.ToString(), "{3E9B315B-F456-4175-A864-B2573C4A2101}");
  TQKGUID p;
  ASSERT_TRUE(TQKGUID::TryParse("{3e9b315b-f456-4175-a864-b2573c4a2101}", p));
  EXPECT_EQ(p, g);
  for (const char* bad : {"", "3E9B315B-F456-4175-A864-B2573C4A2101", "{3E9B315B-F456-4175-A864-B2573C4A210G}",
                          "{3E9B315BF-456-4175-A864-B2573C4A2101}"})
    EXPECT_FALSE(TQKGUID::TryParse(bad, p)) << bad;
}

TEST(DataTypes, WidthsAndGroups) {
  // dtObject is pointer-sized, so comparing with sizeof(void*) keeps the check true on both 32-
  // and 64-bit builds.
  EXPECT_EQ(QKDataTypeWidth(dtObject), int(sizeof(void*)));
  EXPECT_EQ(QKDataTypeWidth(dtBCD), 34);
  EXPECT_EQ(QKDataTypeWidth(dtDateTimeStamp), 16);
  EXPECT_EQ(QKDataTypeName(dtFmtBCD), "dtFmtBCD");
  EXPECT_TRUE(QKIsBlobType(dtHBFile));
  EXPECT_FALSE(QKIsSearchableType(dtParentRowRef));
  EXPECT_TRUE(QKIsSearchableType(dtGUID));
  TQKDataAttributes a{caAllowNull, caBlobData};
  EXPECT_TRUE(a.Has(caBlobData));
  // caAllowNull and caBlobData map to bits 1 and 3, so the mask is 2 + 8 = 10.
  EXPECT_EQ(a.ToBits(), (1u << 1) | (1u << 3));
}

namespace {
// IFoo and IBar inherit IQKUnknown virtually, so an object implementing both has one IQKUnknown
// base, which lets a single count serve every interface pointer.
struct IFoo : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2F01);
  virtual int Foo() = 0;
};
struct IBar : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2F02);
  virtual int Bar() = 0;
};
// Counts TFooBar destructor runs; tests reset it before use and read it to see exactly when the
// last reference went away.
int gDestroyed = 0;
class TFooBar : public TQKComObject, public IFoo, public IBar {
 public:
  ~TFooBar() override { ++gDestroyed; }
  // Each QK_QI line answers one interface id and anything else falls through to the base class,
  // which is why asking TFooBar for IQKStanObject gives an empty pointer.
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IFoo);
    QK_QI(IBar);
    return TQKComObject::QueryInterface(iid);
  }
  int Foo() override { return 1; }
  int Bar() override { return 2; }
  std::string ClassName() const override { return "TFooBar"; }
};
}  // namespace

TEST(Interfaces, OneCountAcrossInterfacesAndThreads) {
  gDestroyed = 0;
  {
    // The object starts owned through IFoo; QKSupports adds a second reference through IBar on the
    // same count.
    TQKPtr<IFoo> foo(new TFooBar);
    TQKPtr<IBar> bar = QKSupports<IBar>(foo);
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->Bar(), 2);
    EXPECT_FALSE(QKSupports<IQKStanObject>(foo));
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([bar] {
        for (int k = 0; k < 10000; ++k) {
          TQKPtr<IBar> c = bar;
          (void)c;
        }
      });
    for (auto& t : ts) t.join();
    // All threads have joined, yet foo and bar still hold references, so nothing may have been
    // destroyed; a lost decrement or an extra release would show here or in the check after the
    // scope.
    EXPECT_EQ(gDestroyed, 0);
  }
  // Leaving the scope drops both references; the object must be freed once, not once per
  // interface.
  EXPECT_EQ(gDestroyed, 1);
}

TEST(Factory, SingletonMultiInstanceAndMissing) {
  // These class numbers equal the ids declared for IFoo and IBar, so the no-argument
  // QKCreateInterface<IFoo>() reaches the singleton registration and QKCreateInterface<IBar>() the
  // multi-instance one.
  constexpr TQKGUID single = QKLibraryGUID(0x2F01);
  constexpr TQKGUID multi = QKLibraryGUID(0x2F02);
  QKRegisterFactory<TFooBar>(single, "TFooBar", fiSingleton);
  QKRegisterFactory<TFooBar>(multi, "TFooBar", fiMultiInstance);
  auto a = QKCreateInterface<IFoo>();
  auto b = QKCreateInterface<IFoo>();
  EXPECT_EQ(a.Get(), b.Get());
  auto c = QKCreateInterface<IBar>();
  auto d = QKCreateInterface<IBar>();
  EXPECT_NE(c.Get(), d.Get());
  QKUnregisterFactory(single);
  QKUnregisterFactory(multi);

  // With the raise flag false, a missing factory yields an empty pointer instead of an exception.
  EXPECT_FALSE(QKCreateInterface(QKLibraryGUID(0x2F03), false));
  try {
    QKCreateInterface(QKLibraryGUID(0x2F03), true);
    FAIL();
  } catch (const EQKException&) {
    FAIL() << "must not be a library error";
  } catch (const EQKError& e) {
    EXPECT_EQ(e.Message(), "Object factory for class {3E9B315B-F456-4175-A864-B2573C4A2F03} missing");
  }
  try {
    // For this class id the message gains a second line naming a component to add to the project.
    QKCreateInterface(QKLibraryGUID(0x2201), true);
    FAIL();
  } catch (const EQKError& e) {
    EXPECT_EQ(e.Message(),
              "Object factory for class {3E9B315B-F456-4175-A864-B2573C4A2201} missing.\r\n"
              "To register it, you can drop component [TQKGUIxWaitCursor] into your project");
  }
}

TEST(Format, Placeholders) {
  // Each case gives a pattern, its arguments, whether QKFormat should succeed, and the expected
  // output; on failure the output is the pattern unchanged.
  struct Case {
    const char* pat;
    TQKFmtArgs args;
    bool ok;
    const char* out;
  } cases[] = {
      {"a [%s] b", {"x"}, true, "a [x] b"},
      {"%d of %s", {5, "y"}, true, "5 of y"},
      {"[%s] and [%s]", {"only"}, false, "[%s] and [%s]"},
      {"%d", {"text"}, false, "%d"},
      {"lib [%s].\r\n%sCheck [%:0s]", {"libodbc.so.2", "why. "}, true, "lib [libodbc.so.2].\r\nwhy. Check [libodbc.so.2]"},
      {"[TQKPhys%:0sDriverLink]", {"ODBC"}, true, "[TQKPhysODBCDriverLink]"},
      {"100%%", {}, true, "100%"},
      {"user %s", {"%s%d%n"}, true, "user %s%d%n"},  // argument text is never a pattern
  };
  for (auto& c : cases) {
    // In the fifth case the first %s takes argument 0, the second %s takes argument 1, and %:0s
    // reuses argument 0 without moving on, giving libodbc.so.2 twice. Too few arguments, or a
    // string for %d, makes QKFormat return false.
    std::string out;
    EXPECT_EQ(QKFormat(c.pat, c.args, out), c.ok) << c.pat;
    EXPECT_EQ(out, c.out) << c.pat;
  }
}

TEST(Errors, CatalogueMessages) {
  // A message is the [Qorvik] prefix, each scope in brackets, a dash and the code, then the
  // catalogue text filled from the arguments.
  EXPECT_EQ(QKBuildErrorMessage({"Stan", "Def"}, {"MyDB"}, ecDefNotFound),
            "[Qorvik][Stan][Def]-254. Definition with name [MyDB] is not found");
  // The second argument picks the form: with 1 the catalogue text names the constraint, with 0 the
  // first argument replaces the text.
  EXPECT_EQ(QKBuildErrorMessage({"DatS"}, {"CHK1", 1}, ecDatSCheckViolated),
            "[Qorvik][DatS]-5. Check condition violated. Constraint [CHK1]");
  EXPECT_EQ(QKBuildErrorMessage({"DatS"}, {"Salary must be positive", 0}, ecDatSCheckViolated),
            "[Qorvik][DatS]-5. Salary must be positive");
  EXPECT_EQ(QKBuildErrorMessage({"Stan"}, {}, ecStanConversionNotSupported), "[Qorvik][Stan]-19. Data type conversion is not supported");
  // Missing code and mismatched arguments still give a message.
  EXPECT_EQ(QKBuildErrorMessage({"Stan"}, {}, TQKErrorCode(27)), "[Qorvik][Stan]-27. ");
  EXPECT_EQ(QKBuildErrorMessage({"DatS"}, {"x"}, ecDatSIncompatibleValue),
            "[Qorvik][DatS]-42. Assigning value [%s] is not compatible with column [%s] data type.\r\n%s");
  EXPECT_EQ(QKCatalogPattern(ecDSTableOrViewRequired), "To open dataset, DataTable or DataView must be supplied ");
  EXPECT_EQ(QKErrorPrefix({"Phys", "ODBC"}), "[Qorvik][Phys][ODBC]");
}

namespace {
// Serves as both error handler and raising object in the delivery tests: it records the message
// with its own name, then leaves, clears or replaces the error according to mode.
class THandler : public TQKComObject, public IQKStanErrorHandler, public IQKStanObject {
 public:
  enum Mode { mLeave, mSwallow, mReplace } mode = mLeave;
  std::string seen;
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanErrorHandler);
    QK_QI(IQKStanObject);
    return TQKComObject::QueryInterface(iid);
  }
  // e is the owning pointer passed by reference, so resetting it swallows the error and assigning
  // it substitutes another one that the caller then throws.
  void HandleError(IQKStanObject* initiator, std::unique_ptr<EQKError>& e) override {
    seen = initiator ? initiator->ObjectName() + ": " + e->Message() : e->Message();
    if (mode == mSwallow) e.reset();
    if (mode == mReplace) e = std::make_unique<EQKException>(1, "replaced");
  }
  std::string ObjectName() override { return "Conn1"; }
  TQKPtr<IQKStanObject> ParentObject() override { return {}; }
  void TakenFromPool() override {}
  void ReturnedToPool() override {}
  void AttachOwner(IQKUnknown*, std::string_view) override {}
};
}  // namespace

// The named codes and the catalogue come from the one list: each name is its
// number and finds its own text; numbers are unique and ascending.
TEST(Errors, NamesAndCatalogueFromOneList) {
  struct Entry {
    int code;
    TQKErrorCode name;
    std::string_view text;
  };
  // Expanding QK_ERROR_LIST with QK_TEST_ENTRY turns every catalogue row into one Entry, so the
  // enum names, the numbers and the texts are all compared from the same source.
  static constexpr Entry kList[] = {
#define QK_TEST_ENTRY(code, name, text) {code, name, text},
      QK_ERROR_LIST(QK_TEST_ENTRY)
#undef QK_TEST_ENTRY
  };
  // The count pins the catalogue size; adding or removing a row must update it.
  EXPECT_EQ(std::size(kList), 191u);
  int last = 0;
  for (const Entry& e : kList) {
    SCOPED_TRACE(e.code);
    EXPECT_EQ(int(e.name), e.code);
    EXPECT_EQ(QKCatalogPattern(e.name), e.text);
    // last starts at 0, so this requires every code to be positive as well as strictly ascending,
    // which rules out duplicates.
    EXPECT_GT(e.code, last);
    last = e.code;
  }
  EXPECT_EQ(ecDefNotFound, 254);
  EXPECT_EQ(ecDatSDuplicateKey, 15);
  EXPECT_EQ(QKCatalogPattern(ecPhysDriverNotRegistered),
            "Driver [%s] is not registered.\r\nTo register it, you can drop component "
            "[TQKPhys%:0sDriverLink] into your project");
  // 27 is a gap in the numbering; an unknown code gives an empty pattern, not an exception.
  EXPECT_TRUE(QKCatalogPattern(27).empty());
}

TEST(Errors, DeliveryThroughHandler) {
  TQKPtr<THandler> h(new THandler);
  // In mLeave mode the handler sees the error but keeps it, so QKRaiseError throws it; the
  // recorded text is the object's name, a colon, then the full message.
  EXPECT_THROW(static_cast<void>(QKRaiseError(h.Get(), {"Stan"}, {}, ecStanTimeout)), EQKException);
  EXPECT_EQ(h->seen, "Conn1: [Qorvik][Stan]-700. Timeout expired");
  // A swallowed error returns true: the caller must stop.
  h->mode = THandler::mSwallow;
  bool stop = false;
  EXPECT_NO_THROW(stop = QKRaiseError(h.Get(), {"Stan"}, {}, ecStanTimeout));
  EXPECT_TRUE(stop);
  stop = false;
  EXPECT_NO_THROW(stop = QKCapabilityNotSupported(h.Get(), {"Phys"}));
  EXPECT_TRUE(stop);
  EXPECT_EQ(h->seen, "Conn1: [Qorvik][Phys]-303. Capability is not supported");
  stop = false;
  EXPECT_NO_THROW(stop = QKRaiseThrough(h.Get(), std::make_unique<EQKException>(ecStanTimeout, "x")));
  EXPECT_TRUE(stop);
  h->mode = THandler::mReplace;
  try {
    // In mReplace mode the exception thrown is the handler's replacement, not the original.
    static_cast<void>(QKRaiseError(h.Get(), {"Stan"}, {}, ecStanTimeout));
    FAIL();
  } catch (const EQKException& e) {
    EXPECT_EQ(e.Message(), "replaced");
  }
}

TEST(Errors, EngineExceptionCopyKeepsItems) {
  auto e = std::make_unique<EQKDBEngineException>(1200, "[Qorvik][Phys][ODBC] failed");
  EXPECT_EQ(e->Kind(), dkOther);
  TQKDBError item(1, -1, dkUniqueViolated, "PK_X", "dup", 2627);
  item.rowIndex = 17;
  e->Append(item);
  // The original is destroyed right after cloning, so everything checked below must be owned by
  // the copy.
  std::unique_ptr<EQKError> copy = e->Clone();
  e.reset();
  auto* c = dynamic_cast<EQKDBEngineException*>(copy.get());
  ASSERT_TRUE(c);
  EXPECT_STREQ(c->ClassName(), "EQKDBEngineException");
  ASSERT_EQ(c->ErrorCount(), 1);
  // Kind reports dkOther with no items and takes the appended item's kind after Append.
  EXPECT_EQ(c->Kind(), dkUniqueViolated);
  EXPECT_EQ(c->Errors(0).rowIndex, 17);  // the failing row survives a copy across threads
  EXPECT_EQ(c->ErrorCode(), efODBC);
  // Raise keeps the dynamic type of the copy when it throws.
  EXPECT_THROW(c->Raise(), EQKDBEngineException);
}

TEST(Errors, DisplayTextAndCapture) {
  EQKException e(254, "msg");
  // Display text is the class name, a colon and a space, then the message; for standard exceptions
  // the qualified type name is used.
  EXPECT_EQ(QKExceptionDisplayText(e), "EQKException: msg");
  std::runtime_error re("boom");
  EXPECT_EQ(QKExceptionDisplayText(re), "std::runtime_error: boom");
  std::unique_ptr<EQKError> cap;
  try {
    throw EQKConvertError("bad");
  } catch (...) {
    // QKCaptureException turns the in-flight exception into an owned EQKError while keeping its
    // class name.
    cap = QKCaptureException(std::current_exception());
  }
  ASSERT_TRUE(cap);
  EXPECT_STREQ(cap->ClassName(), "EQKConvertError");
}

namespace {
// Minimal component: owner is a non-owning pointer to the owning component, and app marks the root
// of the tree.
struct TComp : IQKComponent {
  TComp(std::string n, std::string c, IQKComponent* o, bool a) : name(std::move(n)), cls(std::move(c)), owner(o), app(a) {}
  std::string name, cls;
  IQKComponent* owner = nullptr;
  bool app = false;
  std::string ComponentName() const override { return name; }
  std::string ComponentClassName() const override { return cls; }
  IQKComponent* ComponentOwner() const override { return owner; }
  bool IsApplication() const override { return app; }
};
class TCmd : public TQKComObject {
 public:
  std::string ClassName() const override { return "TQKPhysODBCCommand"; }
};
}  // namespace

TEST(Monitoring, ObjectNamesAndParents) {
  TComp app{"Application", "TApplication", nullptr, true};
  TComp form{"Form1", "TForm1", &app, false};
  TComp query{"Query1", "TQKQuery", &form, false};
  TQKPtr<TCmd> cmd(new TCmd);
  TQKMoniAdapterHelper h(cmd.Get(), nullptr);
  std::string bare = h.ObjectName();
  EXPECT_EQ(bare.rfind("TQKPhysODBCCommand($", 0), 0u);
  // With no owner, the name is the class name, "($", the address in hex and ")"; the length check
  // shows the address is padded to two hex digits per pointer byte.
  EXPECT_EQ(bare.size(), std::string("TQKPhysODBCCommand($)").size() + 2 * sizeof(void*));
  h.AttachOwner(nullptr, &query, "");
  EXPECT_EQ(h.ObjectName(), "Query1");
  auto parent = h.ParentObject();
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->ObjectName(), "Form1");
  // Form1's owner is marked by IsApplication, so the chain stops at the form.
  EXPECT_FALSE(parent->ParentObject());  // the application is never a parent
  h.AttachOwner(nullptr, &query, "Select");
  // A non-empty third argument to AttachOwner is put before the component name, followed by a
  // colon and a space.
  EXPECT_EQ(h.ObjectName(), "Select: Query1");
}

namespace {
class TOwner : public TQKComObject, public IQKStanObject {
 public:
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanObject);
    return TQKComObject::QueryInterface(iid);
  }
  std::string ObjectName() override { return "Conn1"; }
  TQKPtr<IQKStanObject> ParentObject() override { return {}; }
  void TakenFromPool() override {}
  void ReturnedToPool() override {}
  void AttachOwner(IQKUnknown*, std::string_view) override {}
};
}  // namespace

TEST(Monitoring, APlainOwnerIsTheParentNotTheName) {
  TQKPtr<TCmd> cmd(new TCmd);
  TQKPtr<TOwner> owner(new TOwner);
  TQKMoniAdapterHelper h(cmd.Get(), nullptr);
  // The owner is given as an IQKStanObject and no component is passed, so the owner becomes the
  // parent while the name stays in the address form.
  h.AttachOwner(static_cast<IQKStanObject*>(owner.Get()), nullptr, "");
  EXPECT_EQ(h.ObjectName(), QKObjectAddressName("TQKPhysODBCCommand", cmd.Get()));
  auto parent = h.ParentObject();
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->ObjectName(), "Conn1");
}

namespace {
// A component that keeps its own counted proxy and tells of its free, as the
// library's components do.
struct TProxiedComp : TComp {
  using TComp::TComp;
  // Announcing the free lets every proxy of this component stop reading it before its members go.
  ~TProxiedComp() override { QKComponentFreeing(this); }
  IQKStanObject* ComponentProxy() override {
    // The proxy is created on first request and kept, so later calls return the same pointer;
    // being counted, it can outlive the component.
    if (!proxy) proxy = TQKPtr<TQKMoniAdapterComponentProxy>(new TQKMoniAdapterComponentProxy(this));
    return proxy.Get();
  }
  TQKPtr<TQKMoniAdapterComponentProxy> proxy;
};
}  // namespace

// A physical object holds its component's proxy, never the component; the
// proxy's parent is the owner's own proxy. After both components are freed
// every monitoring call still answers (last names, no parents).
TEST(Monitoring, AnObjectHoldingAComponentProxyOutlivesTheComponent) {
  TQKPtr<TCmd> cmd(new TCmd);
  TQKMoniAdapterHelper h(cmd.Get(), nullptr);
  TQKPtr<IQKStanObject> grand;
  {
    auto form = std::make_unique<TProxiedComp>("Form1", "TForm1", nullptr, false);
    auto conn = std::make_unique<TProxiedComp>("Conn1", "TQKConnection", form.get(), false);
    // The helper gets a counted proxy, never the component itself, so it may keep asking after the
    // component is gone.
    h.AttachOwner(conn->ComponentProxy(), nullptr, "");
    ASSERT_TRUE(h.ParentObject());
    EXPECT_EQ(h.ParentObject()->ObjectName(), "Conn1");
    grand = h.ParentObject()->ParentObject();
    ASSERT_TRUE(grand);
    // The connection proxy's parent is the form's own proxy object, not a new one.
    EXPECT_EQ(grand.Get(), form->ComponentProxy());
    // Each destructor calls QKComponentFreeing; afterwards the proxies answer with the last names
    // seen and report no parents.
    conn.reset();
    form.reset();
  }
  ASSERT_TRUE(h.ParentObject());
  EXPECT_EQ(h.ParentObject()->ObjectName(), "Conn1");
  EXPECT_FALSE(h.ParentObject()->ParentObject());
  EXPECT_EQ(grand->ObjectName(), "Form1");
  EXPECT_FALSE(grand->ParentObject());
}

TEST(Monitoring, AProxyOutlivingItsComponentKeepsTheLastName) {
  TQKPtr<TCmd> cmd(new TCmd);
  TQKMoniAdapterHelper h(cmd.Get(), nullptr);
  TQKPtr<IQKStanObject> parent;
  {
    TComp form{"Form1", "TForm1", nullptr, false};
    auto query = std::make_unique<TComp>("Query1", "TQKQuery", &form, false);
    h.AttachOwner(nullptr, query.get(), "");
    EXPECT_EQ(h.ObjectName(), "Query1");
    parent = h.ParentObject();
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->ObjectName(), "Form1");
    // A plain TComp does not announce its own free, so the test does it before the memory goes
    // away.
    QKComponentFreeing(query.get());
    query.reset();  // freed: the helper must not read it any more
    QKComponentFreeing(&form);
  }
  // The name captured while the component lived is still returned, but the parent link is dropped.
  EXPECT_EQ(h.ObjectName(), "Query1");
  EXPECT_FALSE(h.ParentObject());
  EXPECT_EQ(parent->ObjectName(), "Form1");
}

TEST(Library, SilentModeDisablesGui) {
  QKLibraryStart();
  EXPECT_TRUE(QKIsMainThread());
  EXPECT_FALSE(QKGUIDisabled());
  QKSetSilentMode(true);
  EXPECT_TRUE(QKGUIDisabled());
  QKSetSilentMode(false);
  bool other = false;
  // On a thread other than the one that started the library, the GUI counts as disabled even with
  // silent mode off.
  std::thread([&] { other = QKGUIDisabled(); }).join();
  EXPECT_TRUE(other);
}

#include "stan/nzQKStanAsync.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanPool.h"

TEST(Library, StartRegistersTheStandardServices) {
  QKLibraryStart();
  EXPECT_TRUE(QKCreateInterface<IQKStanConnectionDefs>(false));
  EXPECT_TRUE(QKCreateInterface<IQKStanAsyncExecutor>(false));
  // A third standard service is reachable by class id.
  EXPECT_TRUE(QKCreateInterface(QKLibraryGUID(0x2003), false));
}
