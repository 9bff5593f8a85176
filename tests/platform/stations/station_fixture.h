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

}  // namespace canvass::testing
