// Kept connections: what a lease hands back must be fit for the next caller.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/db_pool.h"
#include "runtime/local_db.h"
#include "support/temp_dir.h"

namespace canvass::testing {
namespace {

TEST(DbPool, ReusesCleanConnectionsAndNeverHandsOnATransactionOrAFailure) {
    TempDir dir;
    const auto path = dir.path() / "pool.db";
    {
        auto db = runtime::get_db(path);
        db.execute_script("CREATE TABLE t(x INTEGER)");
    }
    int opened = 0;
    runtime::DbPool pool([&] { ++opened; return runtime::get_db(path); }, 2);

    {
        auto lease = pool.take();
        lease->execute("INSERT INTO t VALUES(1)");  // left uncommitted
    }
    EXPECT_EQ(pool.idle(), 1u);
    {
        auto lease = pool.take();
        EXPECT_EQ(opened, 1);
        EXPECT_FALSE(lease->in_transaction()) << "the previous caller's transaction was handed on";
        EXPECT_EQ(lease->scalar("SELECT count(*) FROM t").as_int(), 0);
        lease.discard();
    }
    EXPECT_EQ(pool.idle(), 0u) << "a discarded connection was kept";
    {
        auto a = pool.take(), b = pool.take(), c = pool.take();
        EXPECT_EQ(opened, 4);
        c->close();  // closed by its user: not kept either
    }
    EXPECT_EQ(pool.idle(), 2u);
}

}  // namespace
}  // namespace canvass::testing
