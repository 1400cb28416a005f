// The runtime binding against the substitute's runtime: every test ends with no
// object or string left and no misuse seen.
#include "windows/winrt/winrt.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/winsim/runtime.h"
#include "platform/winsim/testing.h"

namespace velkor::winrt {
namespace {

using namespace std::chrono_literals;

// Makes the test's thread ready against a fresh simulated world and checks for leaks afterwards.
// The world is a member, so it exists before SetUp calls Init and is still there when TearDown
// calls the release function.
class WinRT : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [rel, err] = Init();
    ASSERT_FALSE(err) << err;
    release_ = rel;
  }
  void TearDown() override {
    // The locals of the test body are already destroyed here, so anything still counted is a real
    // leak. The counts are read before the apartment is left.
    EXPECT_EQ(winsim::LiveObjects(), 0);
    EXPECT_EQ(winsim::LiveStrings(), 0);
    EXPECT_EQ(winsim::RuntimeMisuses(), 0);
    release_();
  }
  // Calls of an interface's methods, as "method argument".
  static std::vector<std::string> calls(const std::string& iface) {
    std::vector<std::string> out;
    for (auto& c : winsim::Calls()) {
      // Matches plain procedures too: the string test passes "WindowsDeleteString" instead of an
      // interface name.
      if (c.proc == iface) out.push_back(c.detail);
    }
    return out;
  }

  winsim::TestWorld world;
  std::function<void()> release_;
};

TEST(Apartment, InitJoinsTheMultithreadedOneAndLeavesASingleThreadedOneAlone) {
  winsim::TestWorld world;
  // An apartment belongs to a thread, so each half runs on a new thread with none set up yet.
  std::thread([] {
    auto [release, err] = Init();
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(winsim::ApartmentOf(), static_cast<int>(winapi::RO_INIT_MULTITHREADED));
    release();
    EXPECT_EQ(winsim::ApartmentOf(), -1);
  }).join();
  std::thread([] {
    ASSERT_EQ(winapi::RoInitialize(winapi::RO_INIT_SINGLETHREADED), winapi::S_OK);
    auto [release, err] = Init();
    EXPECT_FALSE(err) << err;
    release();
    EXPECT_EQ(winsim::ApartmentOf(), static_cast<int>(winapi::RO_INIT_SINGLETHREADED));
    // Depth 1 is the test's own RoInitialize. Had Init's release function called RoUninitialize
    // here, the depth would be 0 and the thread would have lost its apartment.
    EXPECT_EQ(winsim::ApartmentDepth(), 1);
    winapi::RoUninitialize();
  }).join();
}

TEST(Apartment, ActivationOnAThreadNotMadeReadyFails) {
  winsim::TestWorld world;
  std::thread([] {
    // Factory does not call Init by itself, so combase refuses the call. The expected message
    // shows both layers: the class and procedure added by Factory, then the code with the system's
    // text.
    auto f = Factory("Windows.Foundation.Uri", winapi::IID_IUriRuntimeClassFactory);
    ASSERT_FALSE(f);
    EXPECT_EQ(HRESULTOf(f.error()), 0x800401F0u);
    EXPECT_EQ(f.error().Message(),
              "WinRT: нет фабрики Windows.Foundation.Uri (RoGetActivationFactory): WinRT: код 0x800401F0 "
              "(CoInitialize has not been called.)");
  }).join();
}

TEST_F(WinRT, StringsRoundTripAndTheEmptyOneIsNoHandle) {
  auto empty = NewHString("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Get(), 0u);
  EXPECT_EQ(empty->String(), "");
  empty->Close();
  EXPECT_TRUE(calls("WindowsDeleteString").empty()) << "the empty string is never handed to the platform";
  auto s = NewHString("Папка «Velkor»");
  ASSERT_TRUE(s);
  EXPECT_EQ(winsim::LiveStrings(), 1);
  EXPECT_EQ(s->String(), "Папка «Velkor»");
  // The move leaves handle 0 in s, so closing s must not lower the count; only the first Close of
  // moved does.
  HString moved = std::move(*s);
  s->Close();  // moved from: nothing to close
  EXPECT_EQ(winsim::LiveStrings(), 1);
  moved.Close();
  moved.Close();
  EXPECT_EQ(winsim::LiveStrings(), 0);
  // The explicit length 3 keeps the zero and the "b"; a view made from the bare literal would end
  // at "a" and be accepted.
  auto zero = NewHString(std::string_view("a\0b", 3));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "WinRT: строка \"a\\x00b\" содержит нулевой символ");
  EXPECT_EQ(winsim::LiveStrings(), 0);
}

TEST_F(WinRT, CallsOnEmptyObjectsFailAndReleaseHappensOnce) {
  Object none;
  // The slot number is irrelevant, because Call tests the pointer before it reads the method
  // table.
  EXPECT_EQ(none.Call(6), ErrEmptyObject);
  EXPECT_EQ(Wrap(nullptr).Call(7, 1, nullptr), ErrEmptyObject);
  none.Release();
  auto b = NewBuffer("abc");
  ASSERT_TRUE(b);
  // One object, the buffer: NewBuffer has already given back the factory and the byte access
  // interface it used.
  EXPECT_EQ(winsim::LiveObjects(), 1);
  auto access = b->QueryInterface(winapi::IID_IBufferByteAccess);
  ASSERT_TRUE(access);
  access->Release();
  // If this second Release reached the object, it would take away the reference b still holds and
  // the count below would drop to 0.
  access->Release();
  EXPECT_EQ(winsim::LiveObjects(), 1);
  b->Release();
  b->Release();
  EXPECT_EQ(winsim::LiveObjects(), 0);
}

TEST_F(WinRT, FailuresCarryTheirCodeAndTheSystemsText) {
  auto b = NewBuffer("x");
  ASSERT_TRUE(b);
  // A buffer is no asynchronous operation, so this is a plain way to get a refused interface.
  // QueryInterface adds no context, and the message is the bare code and text.
  auto q = b->QueryInterface(winapi::IID_IAsyncInfo);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "WinRT: код 0x80004002 (No such interface supported)");
  EXPECT_TRUE(IsHRESULT(q.error(), 0x80004002u));
  // A code without system text leaves out the parentheses.
  EXPECT_EQ(NewHRESULTError(0x8765ABCDu).Message(), "WinRT: код 0x8765ABCD");
  EXPECT_EQ(NewHRESULTError(0x80070005u).Message(), "WinRT: код 0x80070005 (Access is denied.)");

  winsim::FailActivation("Windows.Storage.Provider.StorageProviderSyncRootInfo", winapi::E_OUTOFMEMORY);
  auto a = ActivateInstance("Windows.Storage.Provider.StorageProviderSyncRootInfo",
                            winapi::IID_IStorageProviderSyncRootInfo);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(),
            "WinRT: не удалось создать Windows.Storage.Provider.StorageProviderSyncRootInfo (RoActivateInstance): "
            "WinRT: код 0x8007000E");
  auto f = Factory("Windows.Nothing", winapi::IID_IBufferFactory);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(),
            "WinRT: нет фабрики Windows.Nothing (RoGetActivationFactory): WinRT: код 0x80040154 (Class not registered)");
  // An instance that lacks the interface asked for is given back.
  auto wrong = ActivateInstance("Windows.Storage.Provider.StorageProviderSyncRootInfo", winapi::IID_IBufferFactory);
  // Clears the forced failure. Otherwise activation would stop with 0x8007000E and never get to
  // the interface query, whose refusal, 0x80004002, is what the last check expects. TearDown then
  // proves that the instance was freed.
  winsim::FailActivation("Windows.Storage.Provider.StorageProviderSyncRootInfo", 0);
  wrong = ActivateInstance("Windows.Storage.Provider.StorageProviderSyncRootInfo", winapi::IID_IBufferFactory);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(HRESULTOf(wrong.error()), 0x80004002u);
}

TEST_F(WinRT, BuffersHoldExactlyTheirBytes) {
  for (std::string bytes : {std::string("Velkor!S-1-5-21-1-2-3-1001!ivan"), std::string()}) {
    // The number of byte accesses is checked per pass, so calls left from the previous one must
    // go.
    winsim::ClearCalls();
    auto b = NewBuffer(bytes);
    ASSERT_TRUE(b) << b.error();
    // Starting from 99 exposes a getter that reports success without writing; the right values are
    // 31 for the first text and 0 for the empty one.
    uint32_t capacity = 99, length = 99;
    ASSERT_FALSE(b->Call(6, &capacity));
    ASSERT_FALSE(b->Call(7, &length));
    EXPECT_EQ(capacity, bytes.size());
    EXPECT_EQ(length, bytes.size());
    // Taken before the test asks for the memory itself below, so it holds NewBuffer's access
    // alone.
    auto reads = calls("IBufferByteAccess");
    if (bytes.empty()) {
      EXPECT_TRUE(reads.empty()) << "the memory of an empty buffer is never touched";
    } else {
      ASSERT_EQ(reads.size(), 1u);
      auto access = b->QueryInterface(winapi::IID_IBufferByteAccess);
      uint8_t* data = nullptr;
      ASSERT_FALSE(access->Call(3, &data));
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), bytes);
    }
  }
}

TEST_F(WinRT, BufferFailuresGiveBackTheBuffer) {
  struct Case {
    std::string iface;
    int slot;
    std::string text;
  };
  // The cases follow the order of NewBuffer's own calls: create, get the memory, set the length.
  // In the last two a buffer already exists when the failure comes, and it must be released.
  for (const auto& c : std::vector<Case>{
           {"IBufferFactory", 6, "WinRT: не удалось создать буфер (Buffer.Create): WinRT: код 0x80004005 (Unspecified error)"},
           {"IBufferByteAccess", 3,
            "WinRT: нет доступа к байтам буфера (IBufferByteAccess): WinRT: код 0x80004005 (Unspecified error)"},
           {"IBuffer", 8, "WinRT: не удалось задать длину буфера (put_Length): WinRT: код 0x80004005 (Unspecified error)"},
       }) {
    winsim::FailMethod(c.iface, c.slot, winapi::E_FAIL);
    // The text must not be empty, or NewBuffer would skip the byte access and the second case
    // would succeed.
    auto b = NewBuffer("abc");
    ASSERT_FALSE(b) << c.iface;
    EXPECT_EQ(b.error().Message(), c.text);
    EXPECT_EQ(winsim::LiveObjects(), 0) << c.iface;
    // Lets the next case get past this step; with Create still failing, the later ones would never
    // reach theirs.
    winsim::FailMethod(c.iface, c.slot, 0);
  }
}

TEST_F(WinRT, URIsAreMadeOrRefusedWithTheText) {
  auto u = NewURI("https://velkor.ru/корзина");
  ASSERT_TRUE(u) << u.error();
  winapi::HSTRING h = 0;
  ASSERT_FALSE(u->Call(6, &h));
  // The getter hands over a string the caller owns. The temporary HString takes it and deletes it
  // at the end of the statement, which keeps the live string count at 0.
  EXPECT_EQ(HString(h).String(), "https://velkor.ru/корзина");
  auto bad = NewURI("не адрес");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "WinRT: адрес \"не адрес\" не принят (CreateUri): WinRT: код 0x80070057 (The parameter is incorrect.)");
  EXPECT_TRUE(IsHRESULT(bad.error(), 0x80070057u));
}

// ---- Asynchronous operations ----

class Await : public WinRT {
 protected:
  // A started operation the test drives; the test holds its reference.
  Object start() { return Wrap(winsim::NewOperation(&id_)); }
  // Overwritten by each start(); it names the operation to the winsim functions that decide its
  // outcome.
  uint32_t id_ = 0;
};

TEST_F(Await, OutcomesOfAnOperation) {
  struct Case {
    std::string name;
    std::function<void(uint32_t)> drive;
    std::string text;  // empty: a result comes back
  };
  std::vector<Case> cases = {
      {"completed", [](uint32_t id) {
         // This b is destroyed when the lambda ends, so the result read later lives on the
         // operation's reference alone.
         auto b = NewBuffer("r");
         winsim::FinishOperation(id, b->Ptr());
       }, ""},
      {"completed without a result", [](uint32_t id) { winsim::FinishOperation(id, nullptr); },
       "WinRT: операция вернула пустой результат"},
      {"failed", [](uint32_t id) { winsim::FailOperation(id, static_cast<winapi::HRESULT>(0x80070002)); },
       "WinRT: операция завершилась ошибкой: WinRT: код 0x80070002 (The system cannot find the file specified.)"},
      {"failed without a code", [](uint32_t id) { winsim::FailOperation(id, 0); },
       "WinRT: операция завершилась ошибкой без кода"},
      {"cancelled", [](uint32_t id) { winsim::SetOperationStatus(id, winapi::AsyncCanceled); },
       "WinRT: операция отменена"},
      {"unknown", [](uint32_t id) { winsim::SetOperationStatus(id, 7); }, "WinRT: неизвестное состояние операции 7"},
  };
  for (auto& c : cases) {
    winsim::ClearCalls();
    Object op = start();
    // The outcome is set before the wait starts, so the first status read already sees it and the
    // real clock is never slept on.
    c.drive(id_);
    auto r = AwaitOperation(op, 10s);
    if (c.text.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      uint32_t length = 0;
      EXPECT_FALSE(r->Call(7, &length));
      // The result is the buffer made from "r", one byte long.
      EXPECT_EQ(length, 1u);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.text) << c.name;
    }
    auto info = calls("IAsyncInfo");
    // An unknown status returns without Cancel or Close, so there is no final Close to look for.
    if (c.name != "unknown") {
      EXPECT_EQ(info.back(), "Close") << c.name;
    }
  }
}

TEST_F(Await, AFailureToReadTheResultIsReturned) {
  Object op = start();
  winsim::FinishOperation(id_, nullptr);
  // The result is null as well, but the failure of GetResults is checked first, so its code comes
  // back and not the empty result message.
  winsim::FailMethod("IAsyncOperation", 8, winapi::E_FAIL);
  auto r = AwaitOperation(op, 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsHRESULT(r.error(), 0x80004005u));
}

TEST_F(Await, AnOperationThatOutlivesItsLimitIsCancelledAndClosed) {
  base::FakeClock clock;
  Object op = start();
  std::atomic<bool> done = false;
  // AwaitOperation blocks this thread in clock.Sleep, so another thread must move the time. Each
  // step of 1s ends a 5 ms sleep. After ten steps the time equals the deadline, which still counts
  // as in time, so giving up takes at least eleven.
  std::thread driver([&] {
    while (!done) {
      // The bounded wait lets the loop look at done again once no sleeper is left; otherwise join
      // could hang.
      if (clock.WaitForPending(1, 20ms)) clock.Advance(1s);
    }
  });
  auto r = AwaitOperation(op, 10s, clock);
  done = true;
  driver.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "WinRT: операция не завершилась за 10s");
  auto info = calls("IAsyncInfo");
  // At least one Status read, then Cancel and Close.
  ASSERT_GE(info.size(), 3u);
  EXPECT_EQ(info[info.size() - 2], "Cancel");
  EXPECT_EQ(info.back(), "Close");
}

TEST_F(Await, AnOperationWithoutAsyncInfoIsRefused) {
  // A buffer serves as an object that lacks IAsyncInfo. It is refused before any polling and stays
  // owned by b.
  auto b = NewBuffer("x");
  auto r = AwaitOperation(*b, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "WinRT: у операции нет IAsyncInfo: WinRT: код 0x80004002 (No such interface supported)");
}

}  // namespace
}  // namespace velkor::winrt
