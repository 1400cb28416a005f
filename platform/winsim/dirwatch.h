// Failure knob of the substitute's directory-change notifications, for tests of
// their readers.
#pragma once

namespace velkor::winsim {

// Every folder watch loses what it has collected, as when the system's change
// buffer overflows (enumDir: the read fails with ERROR_NOTIFY_ENUM_DIR) or the
// kernel's queue is lost (a read of 0 bytes). The pending or next read says so.
void LoseDirectoryChanges(bool enumDir);

}  // namespace velkor::winsim
