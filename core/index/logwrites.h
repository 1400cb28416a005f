// The file layer under the index's writer connection: the default one, except
// that the write-ahead log's frames are gathered in memory and reach the file
// as one write per commit. SQLite writes each frame as two small writes (its
// header, then the page), and a walk's commit writes some 250 frames: the
// kernel's work per write, not the copying, was most of the commit's time.
//
// What the log holds on disk, and when, stays SQLite's: the gathered frames are
// written before the commit frame's own write returns (a failure fails the
// commit, as a failed frame write would), before any read, sync, size or
// truncation of the log, and before the connection touches the shared index
// that publishes a commit to the readers. Only writes that follow each other
// are gathered; any other write first sends what is gathered.
//
// Thread-safety: GatheringVFS may be called from any thread; it registers a
// layer over the default one of the moment, once for each default met (a test
// may install its own default). Each open file is used as SQLite uses it, by
// its own connection.
#pragma once

namespace velkor::index {

// The name of the layer over the current default one, for a connection's
// "vfs" URI parameter.
const char* GatheringVFS();

}  // namespace velkor::index
