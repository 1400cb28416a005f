// The Windows disk layer of the pin manager, over the Cloud Files binding:
// looks, listings, hydration of pinned files, pin states, and freeing a file
// under the same local-state checks as the veto. Freeing re-checks everything
// on an exclusive handle with an oplock, so a file changed or opened since it
// was judged keeps its content.
#include <fmt/format.h>

#include <algorithm>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"
#include "windows/cf/hresult.h"
#include "windows/cf/placeholders.h"
#include "windows/pins/internal.h"

namespace velkor::pins {

using namespace winapi;

namespace {

constexpr uint32_t kNotInSync = 0x80070179;
constexpr uint32_t kBadHandle = 0x80070006;
constexpr uint32_t kAttrPinned = 0x80000;
constexpr uint32_t kAttrUnpinned = 0x100000;

// The hydration failures after which every pinned download waits: no network,
// no provider running, the provider gone while waiting, no answer in time.
constexpr uint32_t kTransient[] = {0x80070184, 0x8007016A, 0x8007018E, 0x80070190};

bool gone(const base::Error& err) {
  return IsErrno(err, ERROR_FILE_NOT_FOUND) || IsErrno(err, ERROR_PATH_NOT_FOUND) ||
         cf::IsHRESULT(err, 0x80070002) || cf::IsHRESULT(err, 0x80070003);
}

base::Error opened(const base::Error& err) { return gone(err) ? errNotOnDisk : err; }

base::Result<uint32_t> attrsOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return base::Fail(LastError());
  return info.dwFileAttributes;
}

}  // namespace

std::string winDisk::abs(const std::string& rel) const {
  return cf::LongPath(rel.empty() ? root_ : root_ + "\\" + rel);
}

base::Result<State> winDisk::look(const std::string& rel) {
  auto h = cf::OpenForInfo(abs(rel));
  if (!h) return base::Fail(opened(h.error()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h->Get(), &info)) return base::Fail(LastError());
  State s;
  s.Folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  s.Size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  if (auto st = cf::GetStandardInfo(h->Get())) {
    s.Placeholder = true;
    s.Pin = st->PinState;
    s.OnDisk = st->OnDiskDataSize;
  }
  return s;
}

base::Result<std::vector<entry>> winDisk::list(const std::string& rel) {
  auto pattern = base::ToUTF16Path(abs(rel) + "\\*");
  if (!pattern) return base::Fail(pattern.error());
  WIN32_FIND_DATAW fd{};
  HANDLE f = FindFirstFileW(pattern->c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return base::Fail(opened(LastError()));
  std::vector<entry> out;
  do {
    std::string name = base::FromUTF16Z(fd.cFileName, 260);
    // A link leads out of the folder the walk pins or frees: never entered.
    if (name == "." || name == ".." || IsLink(fd)) continue;
    uint32_t a = fd.dwFileAttributes;
    out.push_back(entry{std::move(name), a});
  } while (FindNextFileW(f, &fd));
  FindClose(f);
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return out;
}

base::Error winDisk::fetch(const std::string& rel) {
  auto h = cf::OpenForMeta(abs(rel));
  if (!h) return opened(h.error());
  base::Error err = cf::Hydrate(h->Get());
  for (uint32_t code : kTransient) {
    if (cf::IsHRESULT(err, code)) return Transient(err);
  }
  return err;
}

base::Error winDisk::setPin(const std::string& rel, uint32_t pin, bool recurse, uint32_t expected) {
  auto h = cf::OpenForMeta(abs(rel));
  if (!h) return opened(h.error());
  if (expected != kAnyPin) {
    auto st = cf::GetStandardInfo(h->Get());
    if (!st) return st.error();
    if (st->PinState != expected) return errStateChanged;
  }
  return cf::SetPin(h->Get(), pin, recurse ? CF_SET_PIN_FLAG_RECURSE : 0);
}

base::Error winDisk::free(const std::string& rel) {
  base::Error err = freeOnce(rel);
  if (IsErrno(err, ERROR_INVALID_HANDLE) || cf::IsHRESULT(err, kBadHandle)) return errReopened;
  return err;
}

// Without a published view of local state nothing is judged here; the
// platform still refuses to dehydrate a file that is not in sync.
base::Result<winDisk::judgedState> winDisk::judged(const std::string& rel) {
  auto lc = core_ ? core_->local.load() : nullptr;
  if (!lc) return judgedState{};
  auto h = cf::OpenForInfo(abs(rel));
  if (!h) return base::Fail(opened(h.error()));
  auto m = diskOf(h->Get());
  h->Close();
  if (!m) return base::Fail(m.error());
  if (lc->Hashing && lc->Hashing(m->id)) return base::Fail(errHashing);
  auto known = lc->Known(m->id);
  if (!known) return base::Fail(NoKnown(known.error()));
  queue::Verdict v = queue::Judge(*known, m->d);
  core_->after(lc, m->id, v);
  if (base::Error err = verdictError(v)) return base::Fail(err);
  return judgedState{*m, true};
}

base::Error winDisk::freeOnce(const std::string& rel) {
  auto first = judged(rel);
  if (!first) return first.error();
  auto p = cf::OpenExclusive(abs(rel));
  if (!p) return gone(p.error()) ? errNotOnDisk : errInUse;
  HANDLE h = p->Win32();
  auto a = attrsOf(h);
  if (!a) return a.error();
  if (!(*a & kAttrUnpinned) || (*a & kAttrPinned)) return errStateChanged;

  if (first->judged) {
    // Judged again on the handle that will act: anything moved since keeps the content.
    auto lc = core_->local.load();
    const Measured& was = first->m;
    auto now = diskOf(h);
    if (!now) return now.error();
    if (now->d.Size != was.d.Size || now->d.WriteTime != was.d.WriteTime) return errChangedHere;
    if (now->d.USN != was.d.USN) {
      core_->after(lc, was.id, queue::VerdictUnchecked);
      return errUnchecked;
    }
    auto known = lc->Known(was.id);
    if (!known) return NoKnown(known.error());
    queue::Verdict v = queue::Judge(*known, now->d);
    if (v != queue::VerdictClean) {
      core_->after(lc, was.id, v);
      return verdictError(v);
    }
    if (lc->Hashing && lc->Hashing(was.id)) return errHashing;
    if (lc->KeepSeen) {
      if (base::Error err = lc->KeepSeen(was.id)) return NoSeen(err);
    }
  }

  if (base::Error err = cf::Update(h, nullptr, "", true)) {
    return cf::IsHRESULT(err, kNotInSync) ? errEditUnsent : err;
  }
  auto after = attrsOf(h);
  if (after && !(*after & kAttrUnpinned)) return {};
  if (after && !cf::SetPin(h, CF_PIN_STATE_UNSPECIFIED, 0)) return {};
  // The mark is cleared through a handle of its own; ours keeps others out.
  p->Close();
  return setPin(rel, CF_PIN_STATE_UNSPECIFIED, false, CF_PIN_STATE_UNPINNED);
}

}  // namespace velkor::pins
