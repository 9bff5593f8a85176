// A file layer in front of SQLite's default file system that writes the frames a commit appends
// to a write-ahead log in one system call instead of two a page (see log_writes.cpp for the
// rules that keep every commit on the system before SQLite publishes it).
#pragma once

namespace canvass::sql {

// The layer's name for sqlite3_open_v2, registered on first use (not as the default).
const char* log_writes_vfs();

}  // namespace canvass::sql
