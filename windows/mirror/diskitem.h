// One file or folder as a full reconciliation found it on disk (build.cpp),
// also read by the recall of the previous run's tree (recall.cpp). Lives only
// while the pass that scanned it runs, under the mirror's lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/names/names.h"
#include "platform/winapi/kernel.h"
#include "windows/mirror/mirror.h"

namespace velkor::mirror {

struct DiskItem {
  std::string name;
  DiskItem* parent = nullptr;
  PlaceholderState st;
  std::optional<std::map<std::string, std::shared_ptr<DiskItem>>> kids;
  bool claimed = false;
  bool unreadable = false;

  bool folder() const { return st.attrs & winapi::FILE_ATTRIBUTE_DIRECTORY; }
  std::string rel() const {
    std::string r;
    for (const DiskItem* i = this; i && i->parent; i = i->parent) r = r.empty() ? i->name : i->name + "\\" + r;
    return r;
  }
  // Files the item under a new parent and name.
  void move(DiskItem* to, const std::string& newName) {
    std::shared_ptr<DiskItem> self;
    if (parent && parent->kids) {
      auto it = parent->kids->find(names::FoldKey(name));
      if (it != parent->kids->end() && it->second.get() == this) {
        self = it->second;
        parent->kids->erase(it);
      }
    }
    parent = to;
    name = newName;
    if (self) (*to->kids)[names::FoldKey(name)] = std::move(self);
  }
};

}  // namespace velkor::mirror
