// A fresh Windows user for each journey under Wine: folders of its own named by
// USERPROFILE, LOCALAPPDATA, APPDATA and TEMP in the program's environment, the
// program copied to its installed place, and the substitute node beside it. What
// Wine keeps per prefix rather than per folder (the current user's registry, the
// credential store, the task folder) is cleared before and after each journey.
#pragma once

#include <windows.h>
#include <wincred.h>
#include <roapi.h>
#include <winstring.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "e2e/wine/process_test.h"

namespace velkor::winetest {

using namespace std::chrono_literals;

inline constexpr const char* kCredential = "ru.velkor.windows";
inline constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velkor";
inline constexpr const char* kToastKey = "Software\\Classes\\AppUserModelId\\ru.velkor.windows";
inline constexpr const char* kThumbnailKey = "Software\\Classes\\CLSID\\{836F6ED6-2763-42AB-8B51-D52462146882}";

// A value of the current user's registry.
inline std::optional<std::string> RegText(const std::string& key, const std::string& name) {
  wchar_t buf[4096];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, Wide(key).c_str(), Wide(name).c_str(), RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return Narrow(buf);
}
inline std::optional<DWORD> RegNumber(const std::string& key, const std::string& name) {
  DWORD v = 0, size = sizeof v;
  if (RegGetValueW(HKEY_CURRENT_USER, Wide(key).c_str(), Wide(name).c_str(), RRF_RT_REG_DWORD, nullptr, &v, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return v;
}
inline bool RegHasKey(const std::string& key) {
  HKEY h;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, Wide(key).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// The program's saved sign-in as the credential store holds it.
struct Credential {
  std::string login, token;
  DWORD persist = 0;
};
inline std::optional<Credential> ReadCredential(DWORD* error = nullptr) {
  PCREDENTIALW c = nullptr;
  if (!CredReadW(Wide(kCredential).c_str(), CRED_TYPE_GENERIC, 0, &c)) {
    if (error) *error = GetLastError();
    return std::nullopt;
  }
  Credential out;
  if (c->UserName) out.login = Narrow(c->UserName);
  out.token.assign(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize);
  out.persist = c->Persist;
  CredFree(c);
  return out;
}
inline bool WriteCredential(const std::string& login, const std::string& token) {
  std::wstring target = Wide(kCredential), user = Wide(login);
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = target.data();
  c.UserName = user.data();
  c.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(token.data()));
  c.CredentialBlobSize = static_cast<DWORD>(token.size());
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  return CredWriteW(&c, 0);
}

// Whether a named object of the logon session exists.
inline bool MutexExists(const std::string& name) {
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, Wide(name).c_str());
  if (!h) return false;
  CloseHandle(h);
  return true;
}

inline std::string Env(const char* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(Wide(name).c_str(), buf, 32768);
  return n && n < 32768 ? Narrow(std::wstring_view(buf, n)) : std::string();
}

// Whether the system has the sync-root manager the program registers its folder
// with (Windows 10 1709 and later have it; Wine 8 has none); how says what was found.
inline bool HasSyncRootManager(std::string& how) {
  HRESULT init = RoInitialize(RO_INIT_MULTITHREADED);
  const wchar_t name[] = L"Windows.Storage.Provider.StorageProviderSyncRootManager";
  HSTRING s = nullptr;
  HRESULT hr = WindowsCreateString(name, static_cast<UINT32>(wcslen(name)), &s);
  IUnknown* factory = nullptr;
  if (SUCCEEDED(hr)) hr = RoGetActivationFactory(s, IID_IUnknown, reinterpret_cast<void**>(&factory));
  if (factory) factory->Release();
  if (s) WindowsDeleteString(s);
  if (SUCCEEDED(init)) RoUninitialize();
  char text[160];
  std::snprintf(text, sizeof text, "the activation factory of %s: HRESULT 0x%08lX", Narrow(name).c_str(),
                static_cast<unsigned long>(hr));
  how = text;
  return SUCCEEDED(hr);
}

// The Windows form of a path of the machine Wine runs on (drive Z: is its root).
inline std::string FromUnix(std::string path) {
  for (auto& c : path) {
    if (c == '/') c = '\\';
  }
  return "Z:" + path;
}

// The substitute node, run natively on loopback beside Wine, serving an empty tree
// to the given accounts (LOGIN:PASSWORD lines) on the port of the program's build;
// it ends through a stop file (see node.sh).
class Node {
 public:
  ~Node() { Stop(); }

  bool Start(const std::string& accounts, int port, const std::vector<std::string>& more, std::string& why) {
    std::string program = Env("VELKOR_TESTNODE");
    if (program.empty()) program = VELKOR_WINE_TESTNODE;
    if (!Exists(FromUnix(program))) {
      why = "no substitute node at " + program + " (VELKOR_TESTNODE; scripts/test windows builds it)";
      return false;
    }
    static int n = 0;
    unix_ = "/tmp/velkor-wine-node-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n);
    std::string dir = FromUnix(unix_);
    RemoveAll(dir);
    MakeFolders(dir + "\\tree");
    WriteFile(dir + "\\users", accounts);
    std::string script = FromUnix(VELKOR_WINE_SOURCE "/e2e/wine/node.sh");
    std::wstring cmd = Quote(Wide(script)) + L" " + Quote(Wide(program)) + L" " + Quote(Wide(unix_)) + L" " +
                       std::to_wstring(port);
    for (auto& m : more) cmd += L" " + Quote(Wide(m));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring app = Wide(script);
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      why = "the node did not start (CreateProcessW of a Unix program: " + std::to_string(GetLastError()) + ")";
      return false;
    }
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
    started_ = true;
    for (int i = 0; i < 300; ++i) {
      std::string out = Text(dir + "\\node.out");
      if (out.find("Нода слушает") != std::string::npos) return true;
      Sleep(20);
    }
    why = "the node did not listen: " + Text(dir + "\\node.out");
    return false;
  }

  void Stop() {
    if (!started_) return;
    started_ = false;
    std::string dir = FromUnix(unix_);
    WriteFile(dir + "\\stop", "");
    // The node lets its port go before the next journey takes it again.
    for (int i = 0; i < 500 && !Exists(dir + "\\ended"); ++i) Sleep(20);
    RemoveAll(dir);
  }

  std::string Output() const { return Text(FromUnix(unix_) + "\\node.out"); }

 private:
  bool started_ = false;
  std::string unix_;
};

}  // namespace velkor::winetest
