// A fresh, migrated station database in a temporary file for fuzz targets that write to one
// (synchronous writes off: the file is thrown away). Each target adds its own rows.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/stations/local_backend.h"
#include "platform/stations/station_migrations.h"

namespace canvass::fuzzing {

inline store::StationDB* migrated_station(const std::string& name) {
    const auto path = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path);
    const std::string url = "file:" + path.string();
    auto backend = std::make_unique<store::LocalBackend>(url);
    backend->on_connect([](canvass::sql::Db& c) { c.execute("PRAGMA synchronous = OFF"); });
    auto* d = new store::StationDB(std::move(backend), url, "fuzz");
    store::run_migrations(*d);
    return d;
}

}  // namespace canvass::fuzzing
