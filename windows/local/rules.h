// The small fixed rules about local items that the detector, the verdicts on
// Explorer's deletes and renames and the sender share: which names are never
// synchronised, whether a delete, rename or move may go to the server (with the
// words shown when it may not), what the sender does with each class of write
// failure, and the name of a conflict copy. Pure functions; the table of
// service names is built once on first use. Safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/index/index.h"
#include "core/names/names.h"

namespace velkor::local {

// Operating-system and application droppings, partial downloads and set-aside
// names: one path component.
bool IsService(std::string_view name);

// Whether a delete, rename or move may go ahead; Text says why not.
struct Verdict {
  bool Allowed = false;
  std::string Text;  // empty when allowed
  bool operator==(const Verdict&) const = default;
};

inline constexpr std::string_view kOnlyView = "Здесь можно только смотреть";
inline constexpr std::string_view kSharedRoot = "Саму открытую вам папку изменить нельзя — только её содержимое";
inline constexpr std::string_view kAcrossShare =
    "Перенос через границу открытой папки не поддерживается — скопируйте файл";

// May the item of this row be deleted?
Verdict DeleteVerdict(const index::Placed& row);
// May the item move to its target? dest: the destination folder's row, or null
// when there is none (the top of the sync root, or a target outside it). A
// target outside the sync root is judged as a delete.
Verdict RenameVerdict(const index::Placed& item, const index::Placed* dest, bool destIsTop, bool targetInside);

// What the sender does with a write failure of a class.
enum Action : int {
  ActionRetry = 0,
  ActionWaitSpace = 1,
  ActionWaitSignIn = 2,
  ActionNameTaken = 3,
  ActionChanged = 4,
  ActionRestart = 5,
  ActionRefuse = 7,
};

// The action for a write-failure class (writes::Class); an unknown value refuses.
Action ClassAction(int cls);

// The conflict copy of a file made on this device: "report (конфликт, Windows, 05.03.2026).docx",
// numbered past the names taken.
std::string ConflictName(std::string_view name, base::Time t, const names::TakenFn& taken);

// The building blocks, open for their tests and for the rule book.

// Any non-empty component of a relative path (split at "\") is a service name.
bool isServicePath(std::string_view rel);
// The row may be deleted, renamed or moved: access empty or "edit", not in the
// trash, not itself the root of a shared folder. Stricter than the move right
// of writes::Of, which lets a trashed row move.
bool writable(const index::Placed& row);

}  // namespace velkor::local
