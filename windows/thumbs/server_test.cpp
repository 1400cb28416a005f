/*
 * Tests the thumbnail server against a simulated Windows. The fixture makes a sync root, places
 * placeholders, starts a server and checks after each test that nothing stays registered or
 * allocated. Some tests ask as Explorer would, through AskThumbnail; others call table slots
 * directly to reach cases that a whole request does not show. The last two cover the engine's
 * resolver over an opened index and the argument check. The log limit and the fallback's idle
 * times run on the fixture's clock, so they pass without waiting.
 */
#include "windows/thumbs/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/com.h"
#include "platform/winapi/gdi.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/inspect.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/runtime.h"
#include "testnode/node.h"
#include "testnode/tree.h"
#include "windows/cf/placeholders.h"
#include "windows/thumbs/fixture_test.h"
#include "windows/thumbs/resolver.h"

namespace velkor::thumbs {
namespace {

using namespace std::chrono_literals;
using namespace winapi;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using winsim::SimExplorer;

constexpr GUID kClass = ParseGUID("{836F6ED6-2763-42AB-8B51-D52462146882}");
constexpr const char* kRoot = winsim::TestWorld::kRoot;

// Calls a slot of a COM interface pointer.
template <class R, class... A>
R call(void* p, int slot, A... a) {
  // Does what a COM client does: reads the table pointer at the start of the object and calls the
  // slot with the object first. Slots 0, 1 and 2 are QueryInterface, AddRef and Release. Callers
  // spell out the argument types, because the slot is cast to exactly those.
  return reinterpret_cast<R (*)(void*, A...)>((*static_cast<void* const* const*>(p))[slot])(p, a...);
}

// mu_ guards index_ and log_, since the server calls the resolver and the log from threads other
// than the test's.
class Server : public ThumbsTest {
 protected:
  // ASSERT_FALSE, because the returned error tests false on success; the same holds for
  // CreatePlaceholders and Register.
  void SetUp() override { ASSERT_FALSE(world_.MakeSyncRoot()); }
  void TearDown() override {
    // Stopping comes before the counts, as a running server is itself a registered class. Tests
    // that stop the server themselves set stop_ to null.
    if (stop_) stop_();
    EXPECT_EQ(winsim::RegisteredClasses(), 0);
    // Would show a path string from the shell item that Initialize did not free.
    EXPECT_EQ(winsim::LiveTaskMemory(), 0);
    EXPECT_EQ(winsim::LiveBitmaps(), 0);
    EXPECT_EQ(winsim::RuntimeMisuses(), 0);
  }

  // A placeholder of the sync root for an entry id; in sync unless said otherwise.
  void Place(const std::string& name, const std::string& id, bool inSync = true) {
    auto n = base::ToUTF16(name);
    cf::PlaceholderCreateInfo e{};
    e.RelativeFileName = n.c_str();
    e.FsMetadata.FileSize = 1000;
    e.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    e.FileIdentity = id.data();
    e.FileIdentityLength = static_cast<uint32_t>(id.size());
    // Without the flag the placeholder exists and carries its id, but the resolver has to refuse
    // it.
    e.Flags = inSync ? CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC : 0;
    ASSERT_FALSE(cf::CreatePlaceholders(kRoot, std::span(&e, 1)));
  }

  // The engine's resolver as the index and the mirror would answer it: a file
  // inside the sync root whose placeholder is in sync and carries an id that
  // the index knows.
  Resolver resolver() {
    return [this](const std::string& path) -> std::optional<Item> {
      // The closing "\" makes the root match as a whole folder name, not as the start of a longer
      // one.
      std::string root = base::AsciiLower(std::string(kRoot) + "\\");
      if (!base::AsciiLower(path).starts_with(root)) return std::nullopt;
      auto v = winsim::PlaceholderOf(path);
      if (!v || !v->placeholder || !v->inSync || v->identity.empty()) return std::nullopt;
      std::lock_guard lk(mu_);
      auto it = index_.find(v->identity);
      if (it == index_.end()) return std::nullopt;
      return it->second;
    };
  }
  void Index(const std::string& id, const std::string& name, const std::string& sha) {
    std::lock_guard lk(mu_);
    index_[id] = Item{.ID = id, .Name = name, .SHA = sha};
  }

  void Serve(std::shared_ptr<Provider> p, Resolver r = nullptr) {
    // Qualified, because this method hides the function of the same name. With the fixture's clock
    // a test can step over the log limit of a minute.
    auto s = thumbs::Serve(r ? r : resolver(), std::move(p), [this](std::string_view l) { logged(l); },
                           {.clock = &clock_});
    ASSERT_TRUE(s.has_value()) << s.error();
    stop_ = *s;
  }
  void logged(std::string_view l) {
    std::lock_guard lk(mu_);
    log_.push_back(std::string(l));
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(mu_);
    return log_;
  }

  SimExplorer explorer_;
  StopFunc stop_;
  std::map<std::string, Item> index_;
  std::vector<std::string> log_;
};

// Runs the whole chain: a test node serves the picture over HTTP, the client and the provider
// fetch it, and the simulated Explorer receives the bitmap.
TEST_F(Server, ExplorerGetsAFittedBitmapAndTheSecondFromTheCache) {
  auto node = testnode::Node::Start();
  ASSERT_TRUE(node.has_value());
  auto tree = std::make_shared<testnode::Tree>();
  tree->AddUser({.id = "u1", .login = "ivan", .password = "п"});
  (*node)->Serve(tree);
  auto hc = api::NewHTTPClient();
  auto pool = api::NewNodes({(*node)->Address()}, true, hc, &clock_);
  ASSERT_TRUE(pool.has_value());
  auto client = api::NewClient(*pool, tree->MintToken("ivan"), hc);

  std::string id = tree->AddFile("Снимок.jpg", std::nullopt, 1000, std::string(64, 'a'));
  tree->SetThumbnail(id, WebP(1000, 500));
  Place("Снимок.jpg", id);
  Index(id, "Снимок.jpg", "ab12cd34");
  cache_ = MakeCache();
  auto p = NewProvider(std::make_shared<ClientSource>(client), cache_, [] { return BuiltInExtensions(); },
                       [this](std::string_view kind, std::string_view l) { logged(std::string(kind) + ": " + std::string(l)); });
  Serve(p);

  std::string path = std::string(kRoot) + "\\Снимок.jpg";
  auto t = explorer_.AskThumbnail(path, 256, kClass);
  ASSERT_EQ(t.Hr, 0) << t.Step << ::testing::PrintToString(Log());
  // 1000 by 500 in a box of 256 is scaled by 0.256, which gives 256 by 128.
  EXPECT_EQ(t.W, 256);
  EXPECT_EQ(t.H, -128);  // top-down
  EXPECT_EQ(t.Alpha, WTSAT_RGB);
  ASSERT_EQ(t.BGRA.size(), 256u * 128 * 4);
  // Built with the same Fit and BGRA as the server uses, so the comparison checks that the pixels
  // arrive whole and in order, not the scaling itself.
  Image want = Fit(Picture(1000, 500), 256);
  EXPECT_EQ(t.BGRA, std::string(reinterpret_cast<const char*>(BGRA(want).Bytes.data()), want.Pix.size()));
  auto thumbCalls = [&] { return (*node)->Count("GET", "/api/files/" + id + "/thumbnail"); };
  EXPECT_EQ(thumbCalls(), 1u);

  auto again = explorer_.AskThumbnail(path, 96, kClass);
  ASSERT_EQ(again.Hr, 0) << again.Step;
  EXPECT_EQ(again.W, 96);
  // Still one request to the node: the smaller size was answered without fetching again.
  EXPECT_EQ(thumbCalls(), 1u);

  stop_();
  stop_();  // only the first acts
  stop_ = nullptr;
  // With the class revoked, creating the object fails before any code of the server runs.
  auto after = explorer_.AskThumbnail(path, 96, kClass);
  EXPECT_EQ(after.Hr, REGDB_E_CLASSNOTREG);
  p->Close();
  client.reset();
}

// Each refusal must come from GetThumbnail as E_FAIL with a null bitmap. The second half calls the
// slots by hand for an object without a path, a null output and shell items that give no path.
TEST_F(Server, RefusalsLeaveTheBitmapOutEmpty) {
  src_->Script({{.bytes = WebP(10, 10)}});
  auto p = MakeProvider();
  Place("a.jpg", "e1");
  Place("stale.jpg", "e2", false);
  Index("e1", "a.jpg", "ab12cd34");
  Index("e2", "stale.jpg", "ab12cd35");
  Serve(p);
  struct Case {
    std::string path;
    uint32_t cx;
    std::string why;
  };
  // a.jpg would be answered at another size, so only the zero cx can refuse it; each other case
  // fails in the resolver.
  const Case cases[] = {{std::string(kRoot) + "\\a.jpg", 0, "cx 0"},
                        {"C:\\Users\\test\\elsewhere.jpg", 96, "outside the sync root"},
                        {std::string(kRoot) + "\\stale.jpg", 96, "not in sync"},
                        {std::string(kRoot) + "\\missing.jpg", 96, "no such file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto t = explorer_.AskThumbnail(c.path, c.cx, kClass);
    EXPECT_EQ(t.Hr, E_FAIL);
    EXPECT_EQ(t.Step, "GetThumbnail");  // not "…left a bitmap behind a failure"
  }
  // The refusals come before the provider is asked, so the scripted picture stays unused.
  EXPECT_EQ(src_->Calls(), 0);

  // Before Initialize.
  void* obj = nullptr;
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  ASSERT_EQ(CoCreateInstance(&kClass, nullptr, CLSCTX_LOCAL_SERVER, &IID_IThumbnailProvider, &obj), S_OK);
  // Starts non-null, so that the check for null below proves that GetThumbnail cleared it.
  HBITMAP bmp = reinterpret_cast<HBITMAP>(1);
  uint32_t alpha = 0;
  EXPECT_EQ((call<HRESULT, uint32_t, HBITMAP*, uint32_t*>(obj, kThumbnailProviderGetThumbnail, 96, &bmp, &alpha)),
            E_FAIL);
  EXPECT_EQ(bmp, nullptr);
  EXPECT_EQ((call<HRESULT, uint32_t, HBITMAP*, uint32_t*>(obj, kThumbnailProviderGetThumbnail, 96, nullptr, &alpha)),
            E_FAIL);
  // A shell item that cannot name its path.
  void* item = winsim::NewShellItem("C:\\x.jpg");
  // With this failure set, Initialize gets no name and must answer E_FAIL; setting 0 further down
  // lifts it.
  winsim::FailMethod("IShellItem", kShellItemGetDisplayName, E_FAIL);
  void* init = nullptr;
  ASSERT_EQ((call<HRESULT, const IID*, void**>(obj, 0, &IID_IInitializeWithItem, &init)), S_OK);
  EXPECT_EQ((call<HRESULT, void*, uint32_t>(init, kInitializeWithItemInitialize, item, 0)), E_FAIL);
  EXPECT_EQ((call<HRESULT, void*, uint32_t>(init, kInitializeWithItemInitialize, nullptr, 0)), E_FAIL);
  winsim::FailMethod("IShellItem", kShellItemGetDisplayName, 0);
  // Slot 2 is Release: the test made the shell item and gives it back.
  call<uint32_t>(item, 2);
  // obj and init hold one reference each on a shared count, so the releases answer 1 and then 0.
  EXPECT_EQ(call<uint32_t>(init, 2), 1u);
  EXPECT_EQ(call<uint32_t>(obj, 2), 0u);
  CoUninitialize();
}

// Creates the object through the embedded face, then checks that queries from either face lead to
// the same two pointers and that references taken through one can be released through the other.
TEST_F(Server, OneIdentityAndOneCountForBothFaces) {
  auto p = MakeProvider();
  Serve(p);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  void* init = nullptr;
  ASSERT_EQ(CoCreateInstance(&kClass, nullptr, CLSCTX_LOCAL_SERVER, &IID_IInitializeWithItem, &init), S_OK);
  void* unk = nullptr;
  ASSERT_EQ((call<HRESULT, const IID*, void**>(init, 0, &IID_IUnknown, &unk)), S_OK);
  EXPECT_NE(unk, init);  // the IThumbnailProvider pointer, not the embedded face
  void* prov = nullptr;
  ASSERT_EQ((call<HRESULT, const IID*, void**>(init, 0, &IID_IThumbnailProvider, &prov)), S_OK);
  EXPECT_EQ(prov, unk);
  void* back = nullptr;
  ASSERT_EQ((call<HRESULT, const IID*, void**>(prov, 0, &IID_IInitializeWithItem, &back)), S_OK);
  EXPECT_EQ(back, init);
  // Non-null at first, to show that a refused query clears the output.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ((call<HRESULT, const IID*, void**>(prov, 0, &IID_IClassFactory, &none)), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ((call<HRESULT, const IID*, void**>(prov, 0, &IID_IUnknown, nullptr)), E_POINTER);
  // The two failed queries before this must not have added a reference, or the answer would be
  // higher.
  EXPECT_EQ(call<uint32_t>(init, 1), 5u);  // one count: 1 + unk + prov + back + this AddRef
  // Four releases through one face bring 5 down to 1, and the last through the other face brings
  // it to 0 and deletes the object.
  for (int i = 0; i < 4; ++i) call<uint32_t>(back, 2);
  EXPECT_EQ(call<uint32_t>(prov, 2), 0u);  // gone (a late call would show under the address sanitizer)

  // The class object itself: not counted, answers IUnknown and IClassFactory only, no aggregation.
  void* cf = winsim::ClassObject(kClass);
  ASSERT_NE(cf, nullptr);
  // The fixed answers 2 and 1 do not depend on how often the slots are called.
  EXPECT_EQ(call<uint32_t>(cf, 1), 2u);
  EXPECT_EQ(call<uint32_t>(cf, 2), 1u);
  void* out = nullptr;
  // 8 is no real object; it only has to be non-null, since outer is compared with null and not
  // read.
  EXPECT_EQ((call<HRESULT, void*, const IID*, void**>(cf, kClassFactoryCreateInstance, reinterpret_cast<void*>(8),
                                                       &IID_IUnknown, &out)),
            CLASS_E_NOAGGREGATION);
  // Here an object is created, refused by its own query and deleted again, so nothing may be left
  // in out.
  EXPECT_EQ((call<HRESULT, void*, const IID*, void**>(cf, kClassFactoryCreateInstance, nullptr, &IID_IShellItem, &out)),
            E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ((call<HRESULT, const IID*, void**>(cf, 0, &IID_IThumbnailProvider, &out)), E_NOINTERFACE);
  EXPECT_EQ((call<HRESULT, BOOL>(cf, kClassFactoryLockServer, TRUE)), S_OK);
  CoUninitialize();
}

TEST_F(Server, AlphaBelow255MakesAnARGBBitmap) {
  Place("a.png", "e1");
  Place("b.png", "e2");
  Index("e1", "a.png", "ab12cd34");
  Index("e2", "b.png", "ab12cd35");
  // The pictures are used in order: the first for a.png, the second, made with alpha, for b.png.
  src_->Script({{.bytes = WebP(40, 40)}, {.bytes = WebP(40, 40, true)}});
  auto p = MakeProvider();
  Serve(p);
  auto opaque = explorer_.AskThumbnail(std::string(kRoot) + "\\a.png", 96, kClass);
  ASSERT_EQ(opaque.Hr, 0) << opaque.Step;
  EXPECT_EQ(opaque.Alpha, WTSAT_RGB);
  // 40 by 40 already fits the box of 96 and is not enlarged.
  EXPECT_EQ(opaque.W, 40);
  auto see = explorer_.AskThumbnail(std::string(kRoot) + "\\b.png", 96, kClass);
  ASSERT_EQ(see.Hr, 0) << see.Step;
  EXPECT_EQ(see.Alpha, WTSAT_ARGB);
}

// Stops the server while a GetThumbnail call waits for its picture. The held source does not
// answer, so the call can end early only through the cancelled context.
TEST_F(Server, StoppingFreesAWaitingCallAtOnce) {
  Place("a.jpg", "e1");
  Index("e1", "a.jpg", "ab12cd34");
  src_->Script({{.bytes = WebP(8, 8), .hold = true}});
  auto p = MakeProvider();
  Serve(p);
  SimExplorer::Thumbnail t;
  std::jthread asking([&] { t = explorer_.AskThumbnail(std::string(kRoot) + "\\a.jpg", 96, kClass); });
  while (src_->Calls() < 1) std::this_thread::sleep_for(1ms);
  // The loop above has seen the source called, so the stop below meets a running call and not one
  // still on its way.
  auto started = std::chrono::steady_clock::now();
  stop_();
  stop_ = nullptr;
  asking.join();
  // Less than the 5 s that the stop function waits for calls, so passing shows that the cancel
  // freed the call and not that the wait ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(t.Hr, E_FAIL);
  EXPECT_EQ(t.Step, "GetThumbnail");
  // A wait that ran out would have left a line here; a cancelled call is no failure to log.
  EXPECT_TRUE(Log().empty());
  p->Close();
  EXPECT_EQ(src_->Canceled(), 1);
}

// The resolver throws inside GetThumbnail. Each call must still answer E_FAIL, while the log gets
// a line at most once a minute.
TEST_F(Server, FailuresInsideEntryPointsAnswerAndAreLoggedOnceAMinute) {
  auto p = MakeProvider();
  Place("a.jpg", "e1");
  Serve(p, [](const std::string&) -> std::optional<Item> { throw std::runtime_error("распознаватель упал"); });
  const std::string path = std::string(kRoot) + "\\a.jpg";
  EXPECT_EQ(explorer_.AskThumbnail(path, 96, kClass).Hr, E_FAIL);
  EXPECT_EQ(explorer_.AskThumbnail(path, 96, kClass).Hr, E_FAIL);
  // The first call logs, the second falls inside the same minute and is dropped, and the third, 61
  // s later, logs again: two lines for three failures.
  clock_.Advance(61s);
  EXPECT_EQ(explorer_.AskThumbnail(path, 96, kClass).Hr, E_FAIL);
  EXPECT_THAT(Log(), ElementsAre("Миниатюры: сбой в обработчике (GetThumbnail): распознаватель упал",
                                 "Миниатюры: сбой в обработчике (GetThumbnail): распознаватель упал"));
}

TEST_F(Server, RegistrationFailuresAreReturned) {
  // Makes the simulated CoRegisterClassObject fail with this code until it is set to 0 below.
  winsim::FailActivation("CoRegisterClassObject", static_cast<HRESULT>(0x80070005));
  auto s = thumbs::Serve(resolver(), MakeProvider(), nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "CoRegisterClassObject: 0x80070005");
  std::vector<std::string> lines;
  // Returns at once, without the idle loop, which would run on the real clock here.
  EXPECT_EQ(Fallback([&](std::string_view l) { lines.emplace_back(l); }), 1);
  EXPECT_THAT(lines, ElementsAre("Миниатюры: запасной сервер не зарегистрирован: CoRegisterClassObject: 0x80070005"));
  winsim::FailActivation("CoRegisterClassObject", 0);
  // A second registration of the class, here or in another process of the session.
  Serve(MakeProvider());
  // The class is already registered by the server above, so this registration fails; the first one
  // stays in stop_ for TearDown.
  auto twice = thumbs::Serve(resolver(), MakeProvider(), nullptr);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(), "CoRegisterClassObject: 0x800401fc");
}

TEST_F(Server, RegisterWritesTheCommandOnlyWhenItDiffers) {
  // Counts the writes themselves, since reading the value back cannot tell a skipped write from a
  // repeated one.
  auto sets = [] {
    int n = 0;
    for (auto& c : winsim::Calls()) n += c.proc == "RegSetValueExW";
    return n;
  };
  const std::string key = std::string("HKCU\\Software\\Classes\\CLSID\\") + ClassID + "\\LocalServer32";
  ASSERT_FALSE(Register("C:\\Users\\test\\AppData\\Local\\Programs\\Velkor\\Velkor.exe"));
  ASSERT_FALSE(Register("C:\\Users\\test\\AppData\\Local\\Programs\\Velkor\\Velkor.exe"));
  // The second call found the same command and wrote nothing; the other path below makes the count
  // 2.
  EXPECT_EQ(sets(), 1);
  EXPECT_EQ(winsim::RegGetString(key, "").value_or(""), "\"C:\\Users\\test\\AppData\\Local\\Programs\\Velkor\\Velkor.exe\" --thumbnails");
  ASSERT_FALSE(Register("D:\\Velkor.exe"));
  EXPECT_EQ(sets(), 2);
  EXPECT_EQ(winsim::RegGetString(key, "").value_or(""), "\"D:\\Velkor.exe\" --thumbnails");
}

// Runs Fallback on a thread of its own and moves the clock by hand in steps of 200 ms, the length
// of its sleep, so that the end can be checked exactly.
TEST_F(Server, TheFallbackRefusesAndEndsOnTime) {
  struct Case {
    std::chrono::seconds every;  // a CreateInstance this often; 0: never
    std::chrono::seconds ends;
  };
  // Without requests it ends after 10 idle seconds. A request every 5 s keeps it from being idle,
  // so the limit of 30 s ends it. At every 11 s the first request would come too late, so it ends
  // at 10 s again.
  for (const Case c : {Case{0s, 10s}, Case{5s, 30s}, Case{11s, 10s}}) {
    SCOPED_TRACE(c.every.count());
    std::vector<std::string> lines;
    std::mutex lm;
    int code = -1;
    base::Time start = clock_.Now();
    std::atomic<bool> done{false};
    std::jthread fallback([&] {
      code = Fallback([&](std::string_view l) {
        std::lock_guard lk(lm);
        lines.emplace_back(l);
      }, {.clock = &clock_});
      done = true;
    });
    base::Time ended;
    for (auto t = 0ms; !done; t += 200ms) {
      // Waits until Fallback sleeps on the clock, so that no step is taken while it is still
      // working. When no sleeper appears within 2 s it has left its loop.
      if (!clock_.WaitForPending(1, 2s)) break;
      if (c.every > 0s && t > 0ms && t % c.every == 0ms) {
        auto r = explorer_.AskThumbnail(std::string(kRoot) + "\\a.jpg", 96, kClass);
        EXPECT_EQ(r.Hr, CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(r.Step, "CoCreateInstance");
      }
      // Taken before the step, so after the loop it holds the time at which the last sleep began;
      // the check below adds the 200 ms of that sleep.
      ended = clock_.Now();
      clock_.Advance(200ms);
    }
    fallback.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ended - start + 200ms, c.ends);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Миниатюры: работа клиента не запущена, Проводнику отказано (процесс "));
    EXPECT_EQ(winsim::RegisteredClasses(), 0);
  }
}

// Uses an index on the disk and placeholders in the sync root, so each step of NewResolver is run:
// path, placeholder state, index row and content hash.
TEST_F(Server, TheEngineResolverAnswersForInSyncFilesOfTheIndex) {
  std::string dir = world_.Dir() + "/index";
  std::filesystem::create_directories(dir);
  auto x = index::Open(dir + "/index.sqlite3", {index::WithNameRule(index::WindowsNameRule())});
  ASSERT_TRUE(x.has_value()) << x.error();
  auto entry = [](std::string id, std::string name, std::optional<std::string> sha, std::string type = "file") {
    api::Entry e;
    e.ID = std::move(id);
    e.Name = std::move(name);
    e.Type = std::move(type);
    e.SHA256 = std::move(sha);
    return e;
  };
  std::string sha(64, 'c');
  std::vector<api::Entry> entries{entry("e1", "Фото.jpg", sha), entry("e2", "nosha.jpg", std::nullopt),
                                  entry("e3", "Папка", std::nullopt, "folder"), entry("e4", "stale.jpg", sha)};
  ASSERT_TRUE((*x)->AcceptChanges(entries).has_value());
  Place("Фото.jpg", "e1");
  Place("nosha.jpg", "e2");
  Place("stale.jpg", "e4", false);
  // Its id e9 has no entry in the index, so the placeholder alone must not be enough.
  Place("unknown.jpg", "e9");
  auto r = NewResolver(kRoot, (*x)->Reader());
  // Forward slashes and other letter case, Cyrillic included, must still find the file; the answer
  // carries the name from the index, not the one asked for.
  auto got = r(std::string("c:/users/TEST/velkor/ФОТО.jpg"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "e1");
  EXPECT_EQ(got->Name, "Фото.jpg");
  EXPECT_EQ(got->SHA, sha);
  EXPECT_FALSE(got->Held);
  // The long-form prefix is removed before the comparison with the root.
  EXPECT_TRUE(r("\\\\?\\C:\\Users\\test\\Velkor\\Фото.jpg").has_value());
  // In order: no content hash, not in sync, id unknown to the index, no such file, and a ".."
  // component, which is refused although the path would lead back to a valid file.
  for (std::string bad : {"nosha.jpg", "stale.jpg", "unknown.jpg", "missing.jpg", "..\\Velkor\\Фото.jpg"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(r(std::string(kRoot) + "\\" + bad).has_value());
  }
  // This folder's name only begins like the root's.
  EXPECT_FALSE(r("C:\\Users\\test\\VelkorX\\Фото.jpg").has_value());
  // The root itself lacks the closing "\" of the prefix and is not a file inside it.
  EXPECT_FALSE(r(kRoot).has_value());
}

// The first word must match in its exact case, while the embedding words may come in any case and
// more than once. Another word, or no word at all, means an ordinary start.
TEST(FallbackArgs, TheExactForm) {
  EXPECT_TRUE(FallbackArgs({"--thumbnails"}));
  EXPECT_TRUE(FallbackArgs({"-thumbnails", "-embedding"}));
  EXPECT_TRUE(FallbackArgs({"--thumbnails", "/EMBEDDING", "-Embedding"}));
  EXPECT_FALSE(FallbackArgs({"--Thumbnails"}));
  EXPECT_FALSE(FallbackArgs({"--thumbnails", "--quiet"}));
  EXPECT_FALSE(FallbackArgs({}));
}

}  // namespace
}  // namespace velkor::thumbs
