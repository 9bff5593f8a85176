// A few open connections to one database kept for reuse by the hottest request paths. A new
// connection reads the whole schema before its first statement and compiles every statement
// (with the triggers they fire) afresh; a kept one has done both already.
#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "sql/db.h"

namespace canvass::runtime {

class DbPool {
public:
    using Opener = std::function<sql::Db()>;

    // `open` makes a new connection when none is idle; at most `keep` idle ones are kept.
    explicit DbPool(Opener open, std::size_t keep = 16);
    DbPool(const DbPool&) = delete;
    DbPool& operator=(const DbPool&) = delete;

    // One connection, owned by the lease until it ends. Returned to the pool only when it is
    // still open and its transaction (if any) rolls back cleanly; discard() closes it instead,
    // for a caller whose failure may have left the connection in an unknown state.
    class Lease {
    public:
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease(Lease&& other) noexcept;
        ~Lease();
        sql::Db& operator*() { return db_; }
        sql::Db* operator->() { return &db_; }
        void discard();

    private:
        friend class DbPool;
        Lease(const DbPool* pool, sql::Db db) : pool_(pool), db_(std::move(db)) {}
        const DbPool* pool_;
        sql::Db db_;
    };

    // An idle connection, or a new one (whose opening failure raises sql::Error).
    Lease take() const;
    std::size_t idle() const;
    // Closes the idle connections; leases still out come back as usual.
    void clear() const;

private:
    void give_back(sql::Db db) const;

    Opener open_;
    std::size_t keep_;
    mutable std::mutex mutex_;
    mutable std::vector<sql::Db> idle_;
};

// Holds the context's writers' turn (Context::write_turn) for one transaction on `db`. On leaving
// scope it rolls back whatever the transaction left open and only then gives the turn back, so
// the next writer never finds the write lock still held; a connection that cannot roll back is
// closed (a lease then drops it).
class WriteTurn {
public:
    WriteTurn(std::mutex& turn, sql::Db& db) : lock_(turn), db_(db) {}
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;
    ~WriteTurn();

private:
    std::lock_guard<std::mutex> lock_;
    sql::Db& db_;
};

}  // namespace canvass::runtime
