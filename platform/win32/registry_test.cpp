// The registry through our declarations, on Wine's registry: each value type
// the program writes read back byte for byte, enumeration, a tree removed leaf
// first, and the codes of what is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/winapi/kernel.h"
#include "platform/winapi/registry.h"

namespace velkor::winapi {
namespace {

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  auto b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}
// Takes the value's bytes as they lie in memory, so on little-endian Windows 0xDEADBEEF gives EF
// BE AD DE.
template <class T>
std::vector<uint8_t> Of(const T& v) {
  return Bytes(&v, sizeof v);
}
// This overload is chosen for string views; the template would copy the view's pointer and length
// instead of its text. Each unit is two bytes, and a terminator is included only if the view
// covers it.
std::vector<uint8_t> Of(std::u16string_view s) { return Bytes(s.data(), s.size() * 2); }

// Removes key\sub and everything under it, children first: RegDeleteKeyW takes
// only a key without subkeys.
LSTATUS DeleteTree(HKEY key, const std::u16string& sub) {
  HKEY h = nullptr;
  if (LSTATUS st = RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ | KEY_WRITE, &h); st != 0) return st;
  // Index 0 is read on every pass, because removing a child moves the next one into its place.
  // Counting upwards would skip keys.
  for (;;) {
    // A key name has at most 255 characters, so 256 leaves room for the terminator.
    char16_t name[256];
    uint32_t len = 256;
    LSTATUS st = RegEnumKeyExW(h, 0, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (st == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
    // The recursive result is stored in st, so either failure leaves through the same exit.
    // Carrying on after a failed removal would find the same child at index 0 forever.
    if (st != 0 || (st = DeleteTree(h, name)) != 0) {
      RegCloseKey(h);
      return st;
    }
  }
  // The handle is closed first, since a key deleted while still open lingers until its last handle
  // is closed.
  RegCloseKey(h);
  return RegDeleteKeyW(key, sub.c_str());
}

// Gives each test its own empty key under HKEY_CURRENT_USER and removes it with all its contents
// afterwards.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = u"Software\\VelkorTest\\registry-";
    // The process id keeps runs that overlap apart. Its decimal digits are ASCII, so widening each
    // char is enough.
    for (char c : std::to_string(GetCurrentProcessId())) root_ += char16_t(c);
    uint32_t disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, root_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key_, &disposition),
              0);
    // Anything else would mean that values left under this path could affect the test.
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  }
  // Runs even when an assertion in SetUp has failed, so key_ may still be null. The removal goes
  // by path and clears whatever a test that stopped early left behind.
  void TearDown() override {
    if (key_) RegCloseKey(key_);
    DeleteTree(HKEY_CURRENT_USER, root_);
  }
  std::u16string root_;
  HKEY key_ = nullptr;
};

// One value to write, with the exact bytes expected back.
struct ValueCase {
  const char16_t* name;
  uint32_t type;
  std::vector<uint8_t> data;
};

// The string lengths are given by hand so that the views reach past embedded nulls: in Multi, 4 +
// 1 + 3 + 1 + 1 makes 10, where the last null ends the list. The empty name at the end is the
// key's default value.
std::vector<ValueCase> ValueCases() {
  const uint32_t dword = 0xDEADBEEF;
  const uint64_t qword = 0x0123456789ABCDEFull;
  return {
      {u"Строка", REG_SZ, Of(std::u16string_view(u"Велкор — папка\0", 15))},
      {u"Expand", REG_EXPAND_SZ, Of(std::u16string_view(u"%USERPROFILE%\\Velkor\0", 22))},
      {u"Binary", REG_BINARY, {0, 1, 2, 0xFF, 0, 0x80}},
      {u"Dword", REG_DWORD, Of(dword)},
      {u"Multi", REG_MULTI_SZ, Of(std::u16string_view(u"один\0два\0\0", 10))},
      {u"Qword", REG_QWORD, Of(qword)},
      {u"", REG_SZ, Of(std::u16string_view(u"значение по умолчанию\0", 22))},
  };
}

TEST_F(Registry, EachValueTypeReadsBackAsWritten) {
  for (const auto& c : ValueCases()) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(RegSetValueExW(key_, c.name, 0, c.type, c.data.data(), static_cast<uint32_t>(c.data.size())), 0);
    // The size first, then the value, as the program reads.
    uint32_t type = 0, size = 0;
    // Null data makes this a query for type and size alone, and it succeeds without
    // ERROR_MORE_DATA.
    ASSERT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, nullptr, &size), 0);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(size, c.data.size());
    std::vector<uint8_t> got(size);
    // size now goes in as the buffer's capacity, which is exactly the size reported above.
    ASSERT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, got.data(), &size), 0);
    EXPECT_EQ(got, c.data);
    // Too small a buffer: ERROR_MORE_DATA and the size needed.
    if (size > 1) {
      // One byte is too few for any value longer than that, and the guard above keeps out values
      // that would fit. The call must replace the 1 with the full size.
      uint32_t small = 1;
      EXPECT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, got.data(), &small),
                static_cast<LSTATUS>(ERROR_MORE_DATA));
      EXPECT_EQ(small, c.data.size());
    }
  }
}

TEST_F(Registry, ValuesAndSubkeysEnumerate) {
  // Maps compare names with types whatever order the system enumerates in.
  std::map<std::u16string, uint32_t> wrote;
  for (const auto& c : ValueCases()) {
    ASSERT_EQ(RegSetValueExW(key_, c.name, 0, c.type, c.data.data(), static_cast<uint32_t>(c.data.size())), 0);
    wrote[c.name] = c.type;
  }
  std::map<std::u16string, uint32_t> seen;
  // Nothing is removed in this loop, so the index moves forward until ERROR_NO_MORE_ITEMS.
  for (uint32_t i = 0;; ++i) {
    char16_t name[64];
    // Set again on each pass because the call replaces the capacity with the length of the name
    // found.
    uint32_t len = 64, type = 0;
    LSTATUS st = RegEnumValueW(key_, i, name, &len, nullptr, &type, nullptr, nullptr);
    if (st == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
    // Any other error must end the test here, since the loop has no other way out.
    ASSERT_EQ(st, 0);
    seen[std::u16string(name, len)] = type;
  }
  EXPECT_EQ(seen, wrote);

  std::vector<std::u16string> made = {u"Альфа", u"beta", u"gamma"};
  for (const auto& s : made) {
    HKEY sub = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(key_, s.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &sub,
                              &disposition),
              0);
    // Closing the handle does not remove the key, which stays to be enumerated.
    RegCloseKey(sub);
  }
  std::vector<std::u16string> found;
  for (uint32_t i = 0;; ++i) {
    char16_t name[64];
    uint32_t len = 64;
    FILETIME written{};
    LSTATUS st = RegEnumKeyExW(key_, i, name, &len, nullptr, nullptr, nullptr, &written);
    if (st == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
    ASSERT_EQ(st, 0);
    // A zero time would mean that the last-write field was not filled in through the cast pointer.
    EXPECT_GT(FiletimeValue(written), 0);
    found.emplace_back(name, len);
  }
  // Both lists are sorted because the order of enumeration is no part of what is tested.
  std::sort(found.begin(), found.end());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(found, made);
}

TEST_F(Registry, ATreeGoesLeafFirstAndWhatIsMissingHasItsCode) {
  HKEY deep = nullptr;
  // One call creates all three levels, and only the handle of the deepest comes back.
  ASSERT_EQ(RegCreateKeyExW(key_, u"a\\b\\c", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &deep,
                            nullptr),
            0);
  const uint32_t one = 1;
  ASSERT_EQ(RegSetValueExW(deep, u"v", 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&one), 4), 0);
  // Closed before deep is used for the second open, which would otherwise overwrite the handle and
  // leak it.
  RegCloseKey(deep);
  // Opening again finds it.
  uint32_t disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(key_, u"a\\b\\c", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &deep,
                            &disposition),
            0);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(deep);

  // A key with subkeys is not removed by RegDeleteKeyW.
  EXPECT_NE(RegDeleteKeyW(key_, u"a"), 0);
  // The same key that was just refused goes once its children b and c are removed before it.
  ASSERT_EQ(DeleteTree(key_, u"a"), 0);

  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(key_, u"a", 0, KEY_READ, &gone), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // The second lookup starts from the root with a full path, so it does not depend on key_.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (root_ + u"\\a\\b").c_str(), 0, KEY_READ, &gone),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  uint32_t type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key_, u"нет такого", nullptr, &type, nullptr, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteValueW(key_, u"нет такого"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));

  // Writing the value first shows that the later not-found code comes from the deletion, and that
  // a Cyrillic name reaches the right value.
  const uint32_t two = 2;
  ASSERT_EQ(RegSetValueExW(key_, u"Удалить", 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&two), 4), 0);
  EXPECT_EQ(RegDeleteValueW(key_, u"Удалить"), 0);
  EXPECT_EQ(RegQueryValueExW(key_, u"Удалить", nullptr, &type, nullptr, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

// Every predefined root of ours reaches the system as its own.
TEST(RegistryRoots, OursOpenAsTheSystemsOwn) {
  // These roots go in as our unwidened values, so opening them exercises the sign extension in the
  // wrapper.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT}) {
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(root, u"", 0, KEY_READ, &h), 0) << root;
    if (h) RegCloseKey(h);
  }
  HKEY h = nullptr;
  // Opening a known system path shows that the root leads to the real machine hive, not merely to
  // some key that opens.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion", 0, KEY_READ, &h), 0);
  uint32_t type = 0, size = 0;
  // Only the type is checked, because the folder itself can differ between systems.
  EXPECT_EQ(RegQueryValueExW(h, u"ProgramFilesDir", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_SZ);
  RegCloseKey(h);
}

}  // namespace
}  // namespace velkor::winapi
