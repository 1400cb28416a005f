// The detector's second task: hashes of file contents computed in the background
// and kept per file state, and the confirmation of content the client placed,
// run inside a commit's transaction with hashes taken from that cache.
#include <fmt/format.h>

#include "windows/detect/detect.h"
#include "windows/detect/internal.h"
#include "windows/queue/known.h"

namespace velkor::detect {

using namespace std::chrono_literals;

namespace {

// Files are hashed on a thread of their own, so no commit waits for one to be read. wantHash
// queues a file state, hashLoop takes it up, hash1 stores the digest, and wakeHashed makes the
// path's pending record due, so that a later pass finds the digest through hashOf. confirm only
// reads that cache: a file with no digest yet goes into toHash and is judged another time. hashMu_
// guards the queue, cache and counters, mu_ the pending records and wmu_ the wake flag; none of
// these is taken here while another is held.
enum HashResult { kHashed = 0, kStale = 1, kFailed = 2 };

// The content of a reading moved when any of these differ.
bool sameState(const Item& a, const Item& b) {
  return a.Exists == b.Exists && a.Placeholder == b.Placeholder && a.InSync == b.InSync && a.Folder == b.Folder &&
         a.ID == b.ID && a.Size == b.Size && a.WriteTime == b.WriteTime && a.Link == b.Link;
}

}  // namespace

// A cached hash is never brought up to date: a write that moves the size, time, USN or on-disk
// size makes another key, under which the old hash is not found.
HashKey KeyOf(const Item& it) { return HashKey{it.key(), it.Size, it.WriteTime, it.USN, it.OnDisk}; }

// Returns before anything is checked: it only flags the path's pending record and wakes the loop.
void Detect::Look(std::string_view rel) {
  std::string c = CleanRel(rel);
  if (c.empty() || isServicePath(c)) return;
  {
    std::lock_guard lk(mu_);
    pendingAt(c, c_.clock->Now()).confirm = true;
  }
  poke();
}

void Detect::SetConfirmed(std::function<void(const std::string&)> fn) {
  std::lock_guard lk(mu_);
  onConfirmed_ = std::move(fn);
}

void Detect::SetWrote(std::function<void()> fn) {
  std::lock_guard lk(wroteMu_);
  onWrote_ = std::move(fn);
}

bool Detect::Hashing(const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard lk(hashMu_);
  auto it = hashingIDs_.find(id);
  return it != hashingIDs_.end() && it->second > 0;
}

// The callback is copied under the lock and called without it, so it may itself call Look or
// SetConfirmed, which take mu_.
void Detect::tellConfirmed(const std::vector<std::string>& paths) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lk(mu_);
    fn = onConfirmed_;
  }
  if (!fn) return;
  for (auto& p : paths) fn(p);
}

void Detect::hashPoke() {
  {
    std::lock_guard lk(wmu_);
    // Set under the mutex hashLoop tests it with, so a wake cannot fall between its test and its
    // sleep.
    hashWoken_ = true;
  }
  hcv_.notify_all();
}

void Detect::wantHash(const Item& it) {
  auto key = KeyOf(it);
  {
    std::lock_guard lk(hashMu_);
    // This very state is being hashed now; queueing it again would only repeat the read.
    if (hashBusy_.count(key)) return;
    hashWant_[key] = it.Rel;
  }
  hashPoke();
}

std::optional<std::string> Detect::hashOf(const Item& it) {
  auto key = KeyOf(it);
  std::lock_guard lk(hashMu_);
  auto f = hashCache_.find(key);
  if (f == hashCache_.end()) return std::nullopt;
  // Copied out before the erase below can destroy the cached string.
  std::string h = f->second;
  // Without a USN a rewrite of the same size and time cannot be told apart:
  // such a hash serves one reading only.
  if (key.usn == 0) hashCache_.erase(f);
  return h;
}

std::chrono::seconds Detect::hashBackoff(const std::string& key) {
  int n = 0;
  {
    std::lock_guard lk(hashMu_);
    auto f = hashFails_.find(key);
    if (f != hashFails_.end()) n = f->second;
  }
  std::chrono::seconds d = 2s;
  // Doubles once per failure in a row: none gives 2 s, one 4 s, four 32 s; five reach 64 s, which
  // the last line cuts to 60 s.
  for (int i = 0; i < n && d < 60s; i++) d *= 2;
  return std::min<std::chrono::seconds>(d, 60s);
}

void Detect::wakeHashed(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    auto f = pend_.find(key);
    if (f != pend_.end() && f->second.hashWait) {
      f->second.hashWait = false;
      f->second.retryAt = {};
    }
    // Linked records come due whichever file was hashed, as the flag does not say which one.
    for (auto& [k, pe] : pend_) {
      if (!pe.linked) continue;
      pe.linked = false;
      pe.retryAt = {};
    }
  }
  poke();
}

void Detect::hashLoop() {
  for (;;) {
    {
      std::unique_lock lk(wmu_);
      hcv_.wait(lk, [&] { return hashWoken_ || quit_; });
      if (quit_) return;
      // Cleared before the work starts: a request made during hashAll sets it again, and the next
      // wait returns at once.
      hashWoken_ = false;
    }
    hashAll();
  }
}

void Detect::hashAll() {
  while (!ctx_.Done()) {
    HashKey key;
    std::string rel;
    {
      std::lock_guard lk(hashMu_);
      if (hashWant_.empty()) return;
      auto f = hashWant_.begin();
      key = f->first;
      rel = f->second;
      hashWant_.erase(f);
      // Leaves the queue and becomes busy under one lock, so wantHash cannot find the key in
      // neither place and queue it twice.
      hashBusy_.insert(key);
    }
    int r = hash1(key, rel);
    {
      std::lock_guard lk(hashMu_);
      hashBusy_.erase(key);
      if (r == kFailed) {
        // Counted by path, not by file state, so the back-off goes on growing when the file
        // changes between failures. A stale result clears it, since the disk could be read.
        hashFails_[key.key]++;
      } else {
        hashFails_.erase(key.key);
      }
    }
    // A stale result wakes the record as well, for the path must be read again in its new state.
    // After a failure its wait and retry time stay as they are.
    if (r != kFailed) wakeHashed(key.key);
  }
}

int Detect::hash1(const HashKey& key, const std::string& rel) {
  auto first = c_.disk->Stat(rel);
  if (!first) return kFailed;
  if (!first->Exists || first->Folder || !first->whole()) return kStale;
  if (KeyOf(*first) != key) return kStale;
  // Only placeholders are counted by id, so Hashing answers false for a plain file.
  std::string id = first->Placeholder ? first->ID : "";
  if (!id.empty()) {
    std::lock_guard lk(hashMu_);
    hashingIDs_[id]++;
  }
  // Takes the count back on whichever return is reached. The lock at the end of hash1 is declared
  // after counted and so released before it, which lets this destructor take hashMu_ itself.
  struct Counted {
    Detect* d;
    std::string id;
    ~Counted() {
      if (id.empty()) return;
      std::lock_guard lk(d->hashMu_);
      auto f = d->hashingIDs_.find(id);
      if (f != d->hashingIDs_.end() && --f->second <= 0) d->hashingIDs_.erase(f);
    }
  } counted{this, id};
  auto h = c_.disk->Hash(ctx_, rel);
  if (!h) {
    if (!ctx_.Done()) {
      once("hash:" + key.key, fmt::format("SHA-256 «{}» не посчитан: {} — посмотрю позже", rel, h.error().Message()));
    }
    return kFailed;
  }
  auto again = c_.disk->Stat(rel);
  if (!again) return kFailed;
  // A write during the read could give a digest of mixed content. The key covers the USN and
  // on-disk size, sameState the sync state, id and kind; the digest is kept only if both readings
  // agree on all of them.
  if (KeyOf(*again) != key || !sameState(*first, *again)) return kStale;
  std::lock_guard lk(hashMu_);
  // A full cache loses the half that comes first in the container's order, not the oldest. A
  // dropped hash costs only another read.
  if (hashCache_.size() >= kHashCache) {
    auto end = hashCache_.begin();
    std::advance(end, kHashCache / 2);
    hashCache_.erase(hashCache_.begin(), end);
  }
  hashCache_[key] = *h;
  return kHashed;
}

base::Error Detect::confirm(index::Tx& tx, Pass& p, const std::vector<local::Change>& changes,
                            const std::map<std::string, int64_t>& sizes,
                            const std::map<std::string, int64_t>& placedSizes, base::Time now,
                            std::vector<Item>& toHash) {
  std::set<std::string> touched;
  for (auto& ch : changes) {
    if (ch.Kind == local::kSkip) continue;
    // The prefixes keep ids and path keys apart in one set. A move counts at both its ends, so
    // confirm leaves alone what this pass already changes.
    touched.insert("i:" + ch.ID);
    touched.insert("p:" + PathKey(ch.Rel));
    if (!ch.To.empty()) touched.insert("p:" + PathKey(ch.To));
  }
  for (auto& [k, it] : p.items) {
    if (!p.confirm.count(k)) continue;
    bool confirmable = it.Exists && it.Placeholder && !it.Folder && it.InSync && !it.ID.empty() && it.OnDisk > 0 &&
                       !touched.count("p:" + k) && !touched.count("i:" + it.ID);
    if (!confirmable) continue;
    auto known = queue::KnownOf(tx, it.ID);
    if (!known) return known.error();
    if (known->Queued || known->Held || known->Local) continue;
    queue::Stamp st;
    st.Size = it.Size;
    st.WriteTime = it.WriteTime;
    st.USN = it.USN;
    // Equal in all three, the file is confirmed without a hash. Where only the USN moved, neither
    // branch is taken and the content is compared below.
    if (known->Stamped) {
      auto& s = known->Stamp;
      if (s.Size == it.Size && s.WriteTime == it.WriteTime && s.USN == it.USN) {
        p.confirmed.push_back(it.Rel);
        continue;
      }
      // The content changed here: the rule book deals with it.
      if (s.Size != it.Size || s.WriteTime != it.WriteTime) continue;
    }
    bool hasCand = p.cands.count(it.ID) > 0;
    if (it.OnDisk >= it.Size) {
      auto h = hashOf(it);
      if (!h) {
        toHash.push_back(it);
        continue;
      }
      auto dv = queue::DiskVersion(tx, it.ID);
      if (!dv) return dv.error();
      std::string version = dv->value_or("");
      if (version.empty()) {
        auto row = tx.Placed(it.ID);
        if (!row) return row.error();
        // A leaf read of the mirror (its size lock only), safe inside the index transaction.
        auto [v, ok] = c_.place->PlacedVersion(it.ID);
        // The mirror's version counts only while the index names the same one. If the server has
        // moved on, version stays empty and the file is logged, not confirmed.
        if (*row && ok && (*row)->Entry.SHA256 && *(*row)->Entry.SHA256 == v) version = v;
      }
      if (!version.empty() && version == *h) {
        st.SHA = *h;
        if (auto e = queue::SetStamp(tx, it.ID, st)) return e;
        p.confirmed.push_back(it.Rel);
      } else if (version.empty()) {
        once("confirm:" + k, fmt::format("«{}»: версия файла на диске не записана — файл не сверен", it.Rel));
      } else if (hasCand) {
        // The content is known to differ from what was placed, so it becomes an edit, but only
        // where the pass holds a candidate for the id.
        local::Change edit;
        edit.Kind = std::string(local::kEdit);
        edit.ID = it.ID;
        edit.Rel = it.Rel;
        edit.TimeOnly = true;
        std::map<std::string, std::string> one{{k, *h}};
        if (auto e = apply1(tx, p, edit, {}, sizes, one, now)) return e;
      } else {
        once("confirm:" + k,
             fmt::format("«{}»: содержимое не то, что было положено, а записи на сервере нет — файл не сверен", it.Rel));
      }
      continue;
    }
    // Reached when only part is on disk, say 4096 of 10000 bytes, so there is no whole content to
    // hash. The placed size must equal the file's, and the stamp is written without a SHA.
    auto ps = placedSizes.find(it.ID);
    if (hasCand && ps != placedSizes.end() && ps->second == it.Size) {
      if (auto e = queue::SetStamp(tx, it.ID, st)) return e;
      p.confirmed.push_back(it.Rel);
    }
  }
  return {};
}

}  // namespace velkor::detect
