/*
 * Checks ensure_typed_ids against a real SQLite file: a temporary copy of the starter database,
 * seeded with two rows in each table of kColumns. A test builds an OldDatabase, runs the back-fill
 * on one connection and judges the result through another opened later, so what it reads has been
 * committed. Covered are a first run, repeated runs over partly filled columns, and a run that
 * fails on a dropped table.
 */
#include "identity/backfill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "identity/typed_id.h"
#include "support/temp_dir.h"

namespace canvass::identity {
namespace {

namespace fs = std::filesystem;

// Each table with the column that holds its identifier. campaigns departs from the _tid naming,
// which prefix_for has to allow for.
const std::pair<const char*, const char*> kColumns[] = {
    {"campaigns", "campaign_id"}, {"canvassers", "canvasser_tid"}, {"walklists", "walklist_tid"},
    {"addresses", "address_tid"}, {"voters", "voter_tid"},         {"canvass_results", "result_tid"},
    {"admins", "admin_tid"},
};

// A copy of the starter database with two rows in every base table.
struct OldDatabase {
    testing::TempDir dir;
    // Built from dir, so dir must stay declared before it.
    fs::path path = dir / "canvassing.db";
    OldDatabase() {
        fs::copy_file(fs::path(CANVASS_STATION_DIR) / "premises" / "starter.db", path);
        auto db = sql::Db::open(path);
        // Rows refer to row 1 of their parent table, so within a pass the parents are inserted
        // ahead of the rows that name them.
        for (int i = 1; i <= 2; ++i) {
            const auto s = std::to_string(i);
            db.execute("INSERT INTO campaigns(id, name) VALUES (?, ?)", {i, "c" + s});
            db.execute("INSERT INTO admins(id, username) VALUES (?, ?)", {i, "a" + s});
            db.execute("INSERT INTO canvassers(id, username, campaign_id) VALUES (?, ?, 1)", {i, "u" + s});
            db.execute("INSERT INTO walklists(id, name, campaign_id) VALUES (?, ?, 1)", {i, "w" + s});
            db.execute("INSERT INTO addresses(id, walklist_id) VALUES (?, 1)", {i});
            db.execute("INSERT INTO voters(id, address_id) VALUES (?, 1)", {i});
            db.execute("INSERT INTO canvass_results(id, voter_id, walklist_id, canvasser_id) VALUES (?, ?, 1, 1)", {i, i});
        }
        db.commit();
    }
    // table -> id -> identifier text (or "<null>")
    std::map<std::string, std::map<std::int64_t, std::string>> snapshot() {
        auto db = sql::Db::open(path);
        std::map<std::string, std::map<std::int64_t, std::string>> out;
        for (const auto& [table, column] : kColumns) {
            for (const auto& row : db.query(std::string("SELECT id, ") + column + " FROM " + table)) {
                // NULL becomes a visible marker while empty text stays empty, so the two remain
                // different when snapshots are compared.
                out[table][row[0].as_int()] = row[1].is_null() ? "<null>" : row[1].as_text();
            }
        }
        return out;
    }
};

// Gets the identifier prefix from the column name by cutting the four characters of "_tid":
// walklist_tid gives "walklist_". The same cut would turn campaign_id into "campaig", hence the
// special case.
std::string prefix_for(const std::string& column) {
    return column == "campaign_id" ? "campaign_" : column.substr(0, column.size() - 4) + "_";
}

TEST(TypedIdBackfill, AddsColumnsAndFillsEveryRowWithItsKind) {
    OldDatabase old;
    {
        auto db = sql::Db::open(old.path);
        ensure_typed_ids(db);
        // The test itself does not commit here, so this shows that ensure_typed_ids ends its own
        // transaction.
        EXPECT_FALSE(db.in_transaction());
    }
    const auto snap = old.snapshot();
    std::set<std::string> seen;
    for (const auto& [table, column] : kColumns) {
        ASSERT_EQ(snap.at(table).size(), 2u) << table;
        for (const auto& [id, tid] : snap.at(table)) {
            // A search backwards from position 0 can match only at the very start, which makes
            // this a starts-with check.
            EXPECT_EQ(tid.rfind(prefix_for(column), 0), 0u) << table << " " << tid;
            EXPECT_NO_THROW(parse(tid)) << tid;
            // The set is shared by the tables, so an identifier repeated in a different table
            // fails too.
            EXPECT_TRUE(seen.insert(tid).second) << tid;
        }
    }
}

TEST(TypedIdBackfill, KeepsFilledIdsAcrossStartsAndFillsEmptyTextLikeNull) {
    OldDatabase old;
    {
        auto db = sql::Db::open(old.path);
        ensure_typed_ids(db);
    }
    auto first = old.snapshot();
    {
        auto db = sql::Db::open(old.path);
        // Rows that a later writer left without an identifier, one NULL and one empty.
        db.execute("UPDATE voters SET voter_tid = NULL WHERE id = 1");
        db.execute("UPDATE canvassers SET canvasser_tid = '' WHERE id = 2");
        db.commit();
        ensure_typed_ids(db);
    }
    auto second = old.snapshot();
    // A cleared identifier is not restored: the row gets a newly made one.
    EXPECT_NE(second["voters"][1], first["voters"][1]);
    EXPECT_EQ(second["voters"][1].rfind("voter_", 0), 0u);
    EXPECT_EQ(second["canvassers"][2].rfind("canvasser_", 0), 0u);
    // Everything else is untouched, and a third start changes nothing at all.
    first["voters"].erase(1), second["voters"].erase(1);
    // With the two refilled rows taken out of both snapshots, the other twelve can be compared as
    // a whole.
    first["canvassers"].erase(2), second["canvassers"].erase(2);
    EXPECT_EQ(first, second);
    const auto before_third = old.snapshot();
    {
        auto db = sql::Db::open(old.path);
        ensure_typed_ids(db);
    }
    EXPECT_EQ(old.snapshot(), before_third);
}

TEST(TypedIdBackfill, MissingTableCommitsNothing) {
    OldDatabase old;
    {
        auto db = sql::Db::open(old.path);
        db.execute_script("DROP TABLE admins");  // the last of the seven
    }
    auto db = sql::Db::open(old.path);
    // The catch block is there to look at the error's kind; FAIL leaves the test if nothing was
    // thrown.
    try {
        ensure_typed_ids(db);
        FAIL() << "the back-fill went through without the admins table";
    } catch (const sql::Error& e) {
        EXPECT_EQ(e.kind, sql::ErrorKind::no_such_table) << e.what();
    }
    EXPECT_FALSE(db.in_transaction());
    db.close();
    auto check = sql::Db::open(old.path);
    for (const auto& [table, column] : kColumns) {
        if (std::string(table) == "admins") continue;
        const auto cols = check.columns(table);
        // SQLite can roll back ALTER TABLE, so a failure on the seventh table must also take away
        // columns already added to the others.
        EXPECT_EQ(std::find(cols.begin(), cols.end(), column), cols.end()) << table << " kept " << column;
    }
}

}  // namespace
}  // namespace canvass::identity
