// A station database on a real SQLite file in a temporary folder, for the station tests.
#pragma once
#include <memory>
#include <string>

#include "store/stations/local_backend.h"
#include "store/stations/station_db.h"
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

}  // namespace canvass::testing
