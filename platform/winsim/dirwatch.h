// Failure knob of the substitute's directory-change notifications, for tests of
// their readers.
#pragma once

namespace velkor::winsim {

// Every folder watch loses what it has collected, as when the system's change
// buffer overflows (enumDir: the read fails with ERROR_NOTIFY_ENUM_DIR) or the
// kernel's queue is lost (a read of 0 bytes). The pending or next read says so.
void LoseDirectoryChanges(bool enumDir);

// The next n watches of folders below a watched root fail as when the system's
// limit of watches is reached; each failure is a loss the next read reports (a
// read of 0 bytes). Reset takes the rest back.
void FailFolderWatches(int n);

}  // namespace velkor::winsim
