// canvass-admin: the operator commands that run beside the web service.
//   import_wards FILE [--db PATH]            ward shapes into the platform database (DATABASE_URL)
//   import_regions --seed-sql FILE [--db PATH]  the region list from an operator's SQL file
//   make-release --folder DIR --key PEM --out DIR [--notes TEXT] [--station-key FILE]
//                                            a signed station release and its latest.json
//   build_place_index                         the place index beside the map file, ahead of time
//   purge_old_data [--days N]                 GPS track points older than N days (90) deleted in
//                                             every active station and in the admin copy
//   add-admin USERNAME [--password-stdin] [--if-no-admin]
//                                             a headquarters admin added, or its password set;
//                                             the password typed twice, or the first line of
//                                             standard input
// Exit status 2 on a usage error, 1 with the message on standard error on any failure.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/files.h"
#include "core/settings.h"
#include "core/terminal.h"
#include "core/text.h"
#include "hq/admins.h"
#include "places/build.h"
#include "regions/reference_load.h"
#include "release/make_release.h"
#include "regions/regions.h"
#include "regions/ward_import.h"
#include "runtime/context.h"
#include "sql/db.h"
#include "sql/pg.h"
#include "hq/admin_ingest/dashboards.h"
#include "hq/headquarters.h"
#include "platform/database/platform_db.h"
#include "hq/privacy/privacy.h"

namespace {

using namespace canvass;
using nlohmann::json;

std::filesystem::path db_or_default(const std::string& db) { return db.empty() ? regions::DB_PATH() : std::filesystem::path(db); }

int import_wards(const std::string& file, const std::string& db) {
    store::Platform platform;
    const auto counts = regions::geo::import_geojson(platform, file, db_or_default(db),
                                                     [](const std::string& line) { std::cout << line << "\n"; });
    (void)counts;
    return 0;
}

json level_rows(sql::Db& scratch, const char* level, const char* parent_key) {
    json out = json::array();
    for (const auto& r : scratch.query("SELECT code, name, parent_code FROM regions WHERE level=? ORDER BY rowid",
                                       {std::string(level)})) {
        json item = {{"code", r["code"].as_text()}, {"name", r["name"].as_text()}};
        if (parent_key) item[parent_key] = r["parent_code"].is_null() ? json() : json(r["parent_code"].as_text());
        out.push_back(std::move(item));
    }
    return out;
}

int import_regions(const std::string& seed_sql, const std::string& db) {
    const auto text = core::read_file(seed_sql);
    if (!text) throw std::runtime_error("Cannot read " + seed_sql + ".");
    // The operator's SQL runs in a scratch database of its own, so it can touch nothing else.
    auto scratch = sql::Db::open(":memory:");
    regions::create_regions_table(scratch);
    scratch.execute_script(*text);
    scratch.commit();
    const json counties = level_rows(scratch, "county", nullptr);
    const json constituencies = level_rows(scratch, "constituency", "county_code");
    const json wards = level_rows(scratch, "ward", "constituency_code");
    auto target = regions::_db(db_or_default(db));
    regions::create_regions_table(target);
    const auto [n_counties, n_constituencies, n_wards] =
        regions::load_reference(target, counties, constituencies, wards);
    std::cout << "Loaded regions: " << n_counties << " counties, " << n_constituencies << " constituencies, " << n_wards
              << " wards.\n";
    return 0;
}

// The headquarters part loaded as the service loads it (DATABASE_URL, DB_DIR, SECRETS_KEY, the
// TURSO_ settings), without a server or a worker, then the purge; one line per station.
int purge_old_data(const std::string& days_text) {
    const auto days = store::admin_ingest::whole_number(days_text);
    if (!days) {
        std::fprintf(stderr, "days must be a whole number\n");
        return 2;
    }
    if (*days < store::privacy::MIN_DAYS) {
        std::fprintf(stderr, "days must be at least %d\n", store::privacy::MIN_DAYS);
        return 2;
    }
    runtime::Context ctx(core::system_clock(), regions::DB_PATH().parent_path());
    store::Headquarters hq = store::load_headquarters(ctx);
    ctx.platform = hq.platform;
    hq.platform_ready();
    const auto deleted = store::privacy::purge_tracks(ctx, *days);
    long long total = 0;
    for (const auto& [code, value] : deleted.items()) {
        if (value.is_number_integer()) total += value.get<long long>();
        std::cout << code << ": " << (value.is_string() ? value.get<std::string>() : value.dump()) << "\n";
    }
    std::cout << "total: " << total << "\n";
    return 0;
}

int refuse(const std::string& sentence) {
    std::fprintf(stderr, "%s\n", sentence.c_str());
    return 2;
}

// The password typed twice on the terminal without echo, or the first line of standard input;
// nullopt after a refusal or an interruption, whose exit status is then in `status`.
std::optional<std::string> read_admin_password(const std::string& username, bool from_stdin, int& status) {
    using core::TypedLine;
    const auto too_long = "The password is longer than " + std::to_string(store::ADMIN_PASSWORD_MAX_BYTES) +
                          " bytes: choose a shorter one.";
    if (from_stdin) {
        const auto line = core::read_line(STDIN_FILENO, store::ADMIN_PASSWORD_MAX_BYTES);
        if (line.end == TypedLine::End::too_long) {
            status = refuse(too_long);
            return std::nullopt;
        }
        return line.text;
    }
    if (::isatty(STDIN_FILENO) != 1) {
        // Never from the command line, where other users of the computer could read it.
        status = refuse("Standard input is not a terminal: give the password on its first line with --password-stdin.");
        return std::nullopt;
    }
    auto ask = [&](const std::string& prompt) -> std::optional<std::string> {
        std::fflush(stderr);
        const auto line = core::read_hidden_line(STDIN_FILENO, prompt, STDERR_FILENO, store::ADMIN_PASSWORD_MAX_BYTES);
        if (line.end == TypedLine::End::interrupted) {
            status = 130;
            return std::nullopt;
        }
        if (line.end == TypedLine::End::too_long) {
            status = refuse(too_long);
            return std::nullopt;
        }
        return line.text;
    };
    const auto first = ask("Password for admin " + username + ": ");
    if (!first) return std::nullopt;
    // An empty first answer is refused at once, not after asking for it twice.
    if (auto why = store::admin_password_problem(*first)) {
        status = refuse(*why);
        return std::nullopt;
    }
    const auto again = ask("The same password again: ");
    if (!again) return std::nullopt;
    if (*again != *first) {
        status = refuse("The two passwords differ: run the command again and type the same password twice.");
        return std::nullopt;
    }
    return first;
}

// One line, without the connection string, for a person to act on.
std::string first_line_of(const std::exception& e) {
    std::string text = sql::redact_conninfo(e.what(), core::setting_text("DATABASE_URL"));
    if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    return core::trim(text);
}

int add_admin(const std::string& typed_username, bool from_stdin, bool only_if_none) {
    const std::string username = store::admin_username(typed_username);
    if (auto why = store::admin_username_problem(username)) return refuse(*why);
    if (!store::configured()) {
        std::fprintf(stderr, "DATABASE_URL is not set: set it to the platform database's address, as for hq-server "
                             "(for example postgresql://canvass@127.0.0.1:5432/canvass).\n");
        return 1;
    }
    store::Platform platform;
    // Reached before the password is asked for, so nobody types it twice for nothing.
    try {
        platform.platform_ready();
    } catch (const std::exception& e) {
        if (store::platform_unreachable(e)) {
            std::fprintf(stderr,
                         "The platform database at DATABASE_URL cannot be reached (%s): check that PostgreSQL is "
                         "running there and that DATABASE_URL is right.\n",
                         first_line_of(e).c_str());
        } else {
            std::fprintf(stderr, "The platform database at DATABASE_URL could not be prepared: %s\n",
                         first_line_of(e).c_str());
        }
        return 1;
    }
    int status = 0;
    const auto password = read_admin_password(username, from_stdin, status);
    if (!password) return status;
    if (auto why = store::admin_password_problem(*password)) return refuse(*why);
    const auto change = store::set_admin(platform, username, *password, only_if_none);
    switch (change.what) {
        case store::AdminChange::What::added:
            std::printf("Admin %s added.\n", username.c_str());
            break;
        case store::AdminChange::What::password_changed:
            std::printf("Admin %s: password changed.\n", username.c_str());
            break;
        case store::AdminChange::What::left_alone:
            std::printf("An admin exists already: nothing changed.\n");
            break;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Operator commands of the canvassing system."};
    app.require_subcommand(1);
    std::string wards_file, wards_db, seed_sql, regions_db;
    auto* wards = app.add_subcommand(
        "import_wards", "Replace the shapes with those in a ward-level GeoJSON. Needs the region list loaded first.");
    wards->add_option("FILE", wards_file, "the ward-level GeoJSON file")->required();
    wards->add_option("--db", wards_db, "the canvassing.db holding the region list (default: beside this program)");
    auto* list = app.add_subcommand("import_regions", "Load the region list from an SQL file of INSERTs into regions.");
    list->add_option("--seed-sql", seed_sql, "SQL that fills a table regions(level, code, name, parent_code)")
        ->required();
    list->add_option("--db", regions_db, "the canvassing.db to load (default: beside this program)");
    auto* places = app.add_subcommand(
        "build_place_index", "Build the place index from the offline map file now, as the server would on a first search.");
    std::string rel_folder, rel_key, rel_out, rel_notes, rel_station_key;
    auto* release = app.add_subcommand(
        "make-release", "Build a signed station release: the archive and latest.json, for the update server.");
    release->add_option("--folder", rel_folder, "the station folder to release (premises/VERSION names the version)")
        ->required();
    release->add_option("--key", rel_key, "the Ed25519 private key (PEM) matching the stations' release key")->required();
    release->add_option("--out", rel_out, "the folder that receives the archive and latest.json")->required();
    release->add_option("--notes", rel_notes, "what is new, shown to station operators");
    release->add_option("--station-key", rel_station_key,
                        "the release key the stations hold (default: the folder's premises/release_pubkey.txt)");
    std::string purge_days = std::to_string(store::privacy::DEFAULT_DAYS);
    auto* purge = app.add_subcommand(
        "purge_old_data", "Delete GPS track points older than the retention period in every station and the admin copy.");
    purge->add_option("--days", purge_days, "days of track points to keep (at least 7; default 90)");
    std::string admin_name;
    bool admin_stdin = false, admin_if_none = false;
    auto* admin = app.add_subcommand(
        "add-admin", "Add a headquarters admin, or set a new password for an existing one (DATABASE_URL).");
    admin->add_option("USERNAME", admin_name, "the admin's username")->required();
    admin->add_flag("--password-stdin", admin_stdin,
                    "read the password from the first line of standard input instead of asking twice on the terminal");
    admin->add_flag("--if-no-admin", admin_if_none, "add the admin only when there is no admin yet; else change nothing");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    try {
        if (*wards) return import_wards(wards_file, wards_db);
        if (*release) {
            release::ReleaseRequest r{rel_folder, rel_key, rel_out, rel_notes, std::nullopt};
            if (!rel_station_key.empty()) r.station_key = rel_station_key;
            const auto made = release::make_release(r);
            std::cout << "Release " << made.latest["version"].get<std::string>() << ": " << made.archive.string() << " ("
                      << made.latest["size"].get<std::uint64_t>() << " bytes, " << made.files.size() << " files) and "
                      << made.manifest.string() << ".\n";
            return 0;
        }
        if (*purge) return purge_old_data(purge_days);
        if (*admin) return add_admin(admin_name, admin_stdin, admin_if_none);
        if (*places) {
            // The map file is found from the program folder, as the server finds it.
            places::build_place_index(regions::DB_PATH().parent_path(), core::system_clock(), std::cout);
            return 0;
        }
        return import_regions(seed_sql, regions_db);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
