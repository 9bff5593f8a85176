// Walklists, doors and voters in a station database for the knock tests.
#pragma once
#include <string>
#include <tuple>
#include <vector>

#include "platform/stations/station_db.h"

namespace canvass::store::field {

// Four walklists of one door each: national, ward-scoped (" W1 "), scoped to a word that is no
// level, and " National " written loosely; voters by name, plus `extra` fresh voters on the first.
inline void seed(StationDB& d, int extra = 0) {
    d.transaction([&](StationTx& tx) {
        const std::vector<std::tuple<const char*, const char*, const char*, std::vector<std::string>>> lists = {
            {"walklist_n", "national", nullptr, {"voter_a", "voter_b", "voter_c", "voter_d", "voter_e", "voter_f", "17"}},
            {"walklist_w", "ward", " W1 ", {"voter_w"}},
            {"walklist_v", "village", nullptr, {"voter_v"}},
            {"walklist_cap", " National ", nullptr, {"voter_cap"}},
        };
        for (const auto& [tid, scope, ward, voters] : lists) {
            const auto wl = tx.execute("INSERT INTO walklists (walklist_tid, name, scope_level, ward_code) VALUES (?,?,?,?)",
                                       {tid, tid, scope, ward ? sql::Value(ward) : sql::Value()});
            const auto door = tx.execute(
                "INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city) VALUES (?, ?, 1, 'S', 'C')",
                {std::string("address_") + tid, *wl.lastrowid});
            for (const auto& v : voters)
                tx.execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES (?, ?, 'V')", {v, *door.lastrowid});
            if (std::string(tid) == "walklist_n")
                for (int i = 0; i < extra; ++i)
                    tx.execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES (?, ?, 'V')",
                               {"voter_fresh" + std::to_string(i), *door.lastrowid});
        }
    });
}

// Everything a refused or stale knock must leave as it was.
inline std::string dump(StationDB& d) {
    std::string out;
    for (const char* sql : {"SELECT * FROM canvass_results ORDER BY id", "SELECT * FROM sync_outbox ORDER BY id"})
        for (const auto& r : d.query(sql)) out += r.to_json().dump() + "\n";
    return out;
}

}  // namespace canvass::store::field
