// A fresh, migrated station database in a file of the process's own folder for fuzz targets that
// write to one (synchronous writes off: the file is thrown away with the folder at exit). Each
// target adds its own rows.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_folder.h"
#include "platform/stations/local_backend.h"
#include "platform/stations/station_migrations.h"

namespace canvass::fuzzing {

inline store::StationDB* migrated_station(const std::string& name) {
    static const ProcessFolder folder("canvass-fuzz-station");
    const auto path = folder.dir / (name + ".db");
    const std::string url = "file:" + path.string();
    auto backend = std::make_unique<store::LocalBackend>(url);
    backend->on_connect([](canvass::sql::Db& c) { c.execute("PRAGMA synchronous = OFF"); });
    auto* d = new store::StationDB(std::move(backend), url, "fuzz");
    store::run_migrations(*d);
    return d;
}

}  // namespace canvass::fuzzing
