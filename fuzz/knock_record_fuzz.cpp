// Feeds arbitrary bytes, read as a JSON body, to the knock writer of the station databases on a
// migrated station file with a few voters: as one knock, and as the elements of a batch. A
// refusal is an answer; any other error, a stored row that breaks the writer's rules (notes
// past 2000 code points, a time not in the stored form) or a batch key that is not null, text
// or a number is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_station.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "hq/field/knocks.h"

using namespace canvass::store;
using canvass::web::Json;

namespace {

StationDB& station() {
    static StationDB* db = [] {
        auto* d = canvass::fuzzing::migrated_station("knock_fuzz");
        d->transaction([](StationTx& tx) {
            tx.execute("INSERT INTO walklists (walklist_tid, name) VALUES ('walklist_n', 'N')");
            tx.execute("INSERT INTO walklists (walklist_tid, name, scope_level, ward_code) VALUES ('walklist_w', 'W', 'ward', 'w1')");
            tx.execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city) VALUES ('address_1', 1, 1, 'S', 'C')");
            tx.execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city) VALUES ('address_2', 2, 1, 'S', 'C')");
            for (const char* v : {"voter_a", "voter_b", "17", "0"})
                tx.execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES (?, 1, 'V')", {v});
            tx.execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES ('voter_w', 2, 'V')");
        });
        return d;
    }();
    return *db;
}

void one(const Json& rec) {
    const canvass::regions::Codes cv{std::nullopt, std::nullopt, std::string("W1")};
    try {
        canvass::store::field::apply_knock(station(), "canvasser_fuzz", cv, rec, canvass::core::system_clock());
    } catch (const canvass::store::field::Deny&) {
    }
    const Json key = canvass::store::field::_knock_key(rec);
    if (!(key.is_null() || key.is_string() || key.is_number())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Json body = Json::parse(data, data + size, nullptr, false);
    if (body.is_discarded()) return 0;
    one(body);
    if (body.is_object())
        if (auto it = body.find("results"); it != body.end() && it->is_array())
            for (const auto& element : *it) one(element.is_object() ? element : Json::object());
    for (const auto& r : station().query("SELECT notes, canvassed_at FROM canvass_results")) {
        if (canvass::core::code_points(r["notes"].opt_text().value_or("")) > 2000) __builtin_trap();
        if (!canvass::core::parse_sql_utc(r["canvassed_at"].opt_text().value_or(""))) __builtin_trap();
    }
    return 0;
}
