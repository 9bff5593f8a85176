// A commit that does not wait for the disk, for writes whose loss in a power cut is harmless
// (they are made again, or only leave work to be done again).
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "sql/db.h"

namespace canvass::sql {

// Runs `write` (statements on `db`, no transaction open before it) and commits them without
// waiting for the disk. On a file in write-ahead-log mode the log keeps the order, so the next
// commit made with the connection's own setting (restored here) carries them to disk before
// itself, and a crash of the process alone loses nothing. On a connection that syncs little or
// nothing already it is a plain commit. A failure rolls back what `write` did and is thrown on;
// a connection whose setting cannot be restored is closed, so that no later commit on it goes
// without its sync.
template <typename Write>
void commit_unsynced(Db& db, Write&& write) {
    const std::int64_t level = db.scalar("PRAGMA synchronous").as_int();
    const bool lower = level > 1;  // OFF (0) and NORMAL (1) stay as they are
    if (lower) db.execute_script("PRAGMA synchronous = NORMAL");  // outside a transaction, as SQLite wants
    const auto settle = [&db, level, lower] {
        try {
            db.rollback();  // nothing is open after a commit
            if (lower) db.execute_script("PRAGMA synchronous = " + std::to_string(level));
        } catch (...) {
            db.close();
        }
    };
    try {
        std::forward<Write>(write)();
        db.commit();
    } catch (...) {
        settle();
        throw;
    }
    settle();
}

}  // namespace canvass::sql
