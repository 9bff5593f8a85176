// Feeds arbitrary bytes to the landmark name rules, as a JSON body's `name` when the bytes parse
// as JSON and as raw text otherwise, and to the landmark search as the query on a small table.
// A kept name must be valid UTF-8 of 2 to 60 code points with no "@"; the search must return at
// most its limit of matches, each from the table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"
#include "roads/landmarks.h"
#include "sql/db.h"

using namespace canvass;
using canvass::roads::landmarks::NameRules;

namespace {

sql::Db& search_db() {
    static sql::Db db = [] {
        auto d = sql::Db::open(":memory:");
        roads::landmarks::ensure(d);
        for (const char* n : {"market", "old market", "st peter school", "", "water point 3"}) {
            d.execute("INSERT INTO landmarks(name,norm,kind,lat,lng,added_by,added_role) VALUES(?,?,?,?,?,1,'admin')",
                      {n, n, n, -1.29, 36.82});
        }
        d.commit();
        return d;
    }();
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const NameRules rules;
    const std::string text(reinterpret_cast<const char*>(data), size);
    web::Json raw = web::Json::parse(text, nullptr, false);
    if (raw.is_discarded()) raw = core::to_valid_utf8(text);
    if (raw.is_object() && raw.contains("name")) raw = raw["name"];

    const auto cleaned = rules.clean_name(raw);
    if (cleaned.name.has_value() == cleaned.error.has_value()) __builtin_trap();
    if (cleaned.name) {
        const auto& n = *cleaned.name;
        const auto count = core::code_points(n);
        if (!core::valid_utf8(n) || count < 2 || count > 60 || n.find('@') != std::string::npos) __builtin_trap();
    }

    const auto matches = roads::landmarks::search_landmarks(search_db(), core::to_valid_utf8(text), std::nullopt, 3);
    if (matches.size() > 3) __builtin_trap();
    for (const auto& m : matches) {
        if (m["source"] != "landmark") __builtin_trap();
    }
    return 0;
}
