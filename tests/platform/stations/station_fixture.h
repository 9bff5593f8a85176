// A station database on a real SQLite file in a temporary folder, for the station tests.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/stations/local_backend.h"
#include "platform/stations/station_db.h"
#include "support/recording_backend.h"
#include "support/temp_dir.h"

namespace canvass::testing {

struct LocalStation {
    TempDir dir{"station-db"};
    std::string url = "file:" + (dir / "st.db").string();
    RecordingBackend* rec = nullptr;  // owned by db
    store::StationDB db;

    LocalStation() : db(make(url, rec), url, "ST-1") {}

    store::LocalBackend& local() { return static_cast<store::LocalBackend&>(rec->inner()); }

private:
    static std::unique_ptr<store::StationBackend> make(const std::string& url, RecordingBackend*& rec) {
        auto backend = std::make_unique<RecordingBackend>(std::make_unique<store::LocalBackend>(url));
        rec = backend.get();
        return backend;
    }
};

// Runs `call`, which must fail with an OperationalError of `kind`; answers its message.
template <class F>
std::string expect_operational(sql::ErrorKind kind, F&& call) {
    try {
        call();
        ADD_FAILURE() << "the call did not fail";
    } catch (const store::OperationalError& e) {
        EXPECT_EQ(e.kind, kind) << e.what();
        return e.what();
    }
    return {};
}

// The same statements through either back end, on a connection (or server stream) that inserted
// before: a row id comes only from the statement that made that row.
inline void expect_own_row_ids(store::StationBackend& b) {
    b.execute("CREATE TABLE k (id INTEGER PRIMARY KEY, code TEXT UNIQUE)", {});
    EXPECT_EQ(b.execute("INSERT INTO k (code) VALUES ('a')", {}).lastrowid, 1);
    const auto ignored = b.execute("INSERT OR IGNORE INTO k (code) VALUES ('a')", {});
    EXPECT_EQ(ignored.rowcount, 0);
    EXPECT_FALSE(ignored.lastrowid) << "the earlier insert's id";
    const auto results = b.batch({{"INSERT INTO k (code) VALUES ('b')", {}},
                                  {"INSERT OR IGNORE INTO k (code) VALUES ('a')", {}},
                                  {"UPDATE k SET code = code", {}}});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].lastrowid, 2);
    EXPECT_FALSE(results[1].lastrowid);
    EXPECT_FALSE(results[2].lastrowid);
    b.transaction([](store::StationTx& tx) {
        EXPECT_EQ(tx.execute("INSERT INTO k (code) VALUES ('c')").lastrowid, 3);
        EXPECT_FALSE(tx.execute("INSERT OR IGNORE INTO k (code) VALUES ('b')").lastrowid);
        EXPECT_EQ(tx.execute("SELECT last_insert_rowid()").rows.at(0)[0].as_int(), 3) << "as SQLite answers it";
    });
}

}  // namespace canvass::testing
