// A power failure for SQLite, for tests and benchmarks: a file system layer
// that keeps what was synced and drops every write not yet synced at the
// moment the power fails, as SQLite's own crash tests do. It shows whether
// what a program reported as recorded survives, and what it does again.
//
// Use: Install() once, before the connections are opened (it becomes the
// default file system layer of the process; every connection opened after it
// goes through it). Run the work; call Cut() at the chosen moment, or
// CutAtSync(n) to fail as the n-th sync from then on starts. From the cut on,
// every file the layer opened fails every read, write and sync (the machine
// is off): close the program's connections, call Restore(), and open them
// again, as after a restart.
//
// What a cut does to each file opened through the layer since Install: its
// bytes return to what they were at its last sync (or when the layer first
// opened it), and its size to the size it had then. The shared-memory index
// (-shm) is rebuilt by SQLite when the first connection opens again. Not
// modelled: torn or reordered writes within a sync, directory entries (a file
// created and never synced stays, empty), files outside SQLite.
//
// Thread-safety: every function may be called from any thread; the layer
// serves connections on any thread.
#pragma once

#include <cstdint>

namespace velkor::powerloss {

// Registers the layer as the default one, once per process.
void Install();
// The power fails now: unsynced writes are dropped, open files fail from now on.
void Cut();
// The power fails as the n-th sync from now starts (1: the next one); that sync
// does not happen. 0 disarms.
void CutAtSync(int64_t n);
// The power is back: files opened from now on work.
void Restore();
// Whether the power is off.
bool Off();
// Syncs that took effect since Install.
int64_t Syncs();

}  // namespace velkor::powerloss
