// Test support of the sign-out steps: a host over the index, the queue reader
// and the mirror of the folder, the parts the steps reach of an engine run.
// No work runs beside the steps, so quiescing has nothing to stop; notices go
// to the log; there is no shell to tell.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/winapi/native.h"
#include "windows/app/config.h"
#include "windows/app/enginesignout.h"
#include "windows/mirror/mirror.h"
#include "windows/paths/paths.h"
#include "windows/queue/reader.h"

namespace velkor::app::testing {

class signOutRun : public SignOutHost {
 public:
  EngineConfig cfg;
  std::unique_ptr<index::Index> idx;
  std::optional<queue::Reader> reader;
  std::unique_ptr<mirror::Mirror> m;

  ~signOutRun() override { release(); }
  // Opens the index of cfg, its queue reader and the mirror of root.
  base::Error open(const std::string& root) {
    auto x = paths::OpenIndexAt(cfg.IndexPath, cfg.Log);
    if (!x) return x.error();
    idx = std::move(*x);
    auto native = winapi::NativePath(cfg.IndexPath);
    if (!native) return native.error();
    auto r = queue::OpenReader(*native, idx->Reader());
    if (!r) return r.error();
    reader = std::move(*r);
    m = mirror::Mirror::New(root, idx.get(), [log = cfg.Log](std::string_view l) {
      base::Log(log, "Зеркало: " + std::string(l));
    });
    m->SetUnsentDir(cfg.UnsentDir);
    return {};
  }

  void log(std::string_view line) override { base::Log(cfg.Log, line); }
  void notice(const std::string& title, const std::string& text) override { log(title + ": " + text); }
  void quiesce() override {}
  void release() override {
    m.reset();
    if (reader) reader->Close();
    reader.reset();
    if (idx) idx->Close();
    idx.reset();
  }
  void drain(const base::Context&) override {}
  base::Result<std::vector<queue::Unsent>> unsentMarks() override { return reader->Unsents(); }
  mirror::Mirror& mirror() override { return *m; }
  index::Index& index() override { return *idx; }
  void signOutSeen(const SignOutList&) override {}
  void signOutTold(const base::Error&) override {}
  void setSignOutBusy(bool) override {}
  void setSigningOut() override {}
  std::string stopFile() override { return cfg.StopFile; }
  winapi::HANDLE windowAsk() override { return nullptr; }
};

}  // namespace velkor::app::testing
