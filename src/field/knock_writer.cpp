/*
 * Turns one JSON knock record into a write on canvass_results and answers with what became of it.
 * Ids, result and the optional region rule are checked first, and a failed check throws Refusal
 * while nothing is written. Notes, device time and result id are then brought into stored form,
 * and the row of the same voter and walklist decides between insert, update and stale. The hooks
 * in Neighbours run around that write on the same connection, and one that meets a missing table
 * or column is treated as absent.
 */
#include "field/knock_writer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numbers.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "identity/typed_id.h"

namespace canvass::field {
namespace {

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The device time as text: text unchanged, a whole number in decimal; nothing else parses.
std::optional<std::string> time_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();
    return std::nullopt;
}

// The same text without the first fraction of a second (".123", ",5"), so that the instant
// is read in whole seconds and a fraction is never carried into them.
std::string without_fraction(const std::string& text) {
    // For "2024-05-01T10:00:00.123+00:00" the point is at 19 and the digits end at 23, which gives
    // "2024-05-01T10:00:00+00:00": the offset survives the cut.
    const auto at = text.find_first_of(".,");
    if (at == std::string::npos) return text;
    auto end = at + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // A separator with no digit after it is no fraction, so the text stays whole.
    if (end == at + 1) return text;
    return text.substr(0, at) + text.substr(end);
}

// A null time becomes "", which sorts before every stored time, so a row without one is
// overwritten by the next knock and never makes it stale.
std::string stored_text(const sql::Value& v) {
    if (v.is_null()) return "";
    if (v.is_text()) return v.as_text();
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_real()) return Json(v.as_double()).dump();
    return "";
}

// Blank values such as false or [] give empty notes; other non-text is kept as its JSON text, so
// the number 12 is stored as "12".
std::string notes_of(const Json& rec) {
    auto it = rec.find("notes");
    if (it == rec.end() || is_blank(*it)) return "";
    const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    return core::cut_code_points(text, NOTES_LIMIT);
}

// Returns a reference into rec, so the result must not outlive the record; the null has to be
// static to survive the return.
const Json& member(const Json& rec, const char* name) {
    static const Json null_value;  // constant: the absent member reads as null
    auto it = rec.find(name);
    return it == rec.end() ? null_value : *it;
}

}  // namespace

bool is_result_type(std::string_view result) {
    return std::find(RESULT_TYPES.begin(), RESULT_TYPES.end(), result) != RESULT_TYPES.end();
}

bool is_blank(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 0;
    if (v.is_number_float()) return v.get<double>() == 0.0;
    // Only the empty string is blank: " " and "0" both count as content.
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    return v.empty();  // list or object
}

std::optional<std::int64_t> read_id(const Json& v) {
    // Must come before the integer test, which also holds for unsigned numbers: a value above the
    // int64 maximum would wrap to a negative id there.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        // Cuts toward zero, so 12.9 reads as 12 and -0.5 as 0.
        const double t = std::trunc(v.get<double>());
        // Finite and inside int64 (2^63 itself is not).
        if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(t);
    }
    if (v.is_string()) return core::parse_int_trimmed(v.get_ref<const std::string&>());
    return std::nullopt;
}

bool _TID(std::string_view text) {
    constexpr std::string_view prefix = "result_";
    // Seven prefix characters plus 22 make 29; the length is tested first, so the loop sees
    // exactly 22 characters.
    if (text.size() != prefix.size() + 22 || text.substr(0, prefix.size()) != prefix) return false;
    for (char c : text.substr(prefix.size())) {
        if (kBase58.find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string _when(const Json& v, const core::Clock& clock) {
    const double now = clock.now();  // taken before the value is read
    // Same format as a parsed time, so apply_result can compare fallback and device times as text.
    const std::string fallback = core::format_sql_utc(std::floor(now));
    auto text = time_text(v);
    if (!text) return fallback;
    std::string iso;
    iso.reserve(text->size() + 8);
    for (char c : *text) {
        if (c == 'Z') iso += "+00:00";
        else iso += c;
    }
    const auto exact = core::parse_iso8601(iso);
    if (!exact) return fallback;
    // Tested with the fraction still on: with now at 1000 the limit is 1300, so 1300.0 is kept and
    // 1300.5 falls back to 1000.
    if (*exact > now + CLOCK_SKEW) return fallback;
    const auto whole = core::parse_iso8601(without_fraction(iso));
    if (!whole) return fallback;
    return core::format_sql_utc(std::floor(*whole));
}

void KnockWriter::_lock(sql::Db& db, std::int64_t canvasser_id) const {
    if (!n_.lock_region) return;
    try {
        n_.lock_region(db, canvasser_id);
    } catch (const sql::Error& e) {
        // Only a missing table or column is swallowed; a busy database or a failed constraint goes
        // on to the caller, who must roll back.
        if (!predates_feature(e)) throw;
    }
}

void KnockWriter::_extras(sql::Db& db, const Json& rec, std::int64_t voter_id, std::int64_t walklist_id,
                          std::int64_t canvasser_id, const std::string& result, const std::string& when,
                          const std::string& outcome) const {
    // Runs for stale knocks too, so the hook must tell them apart by outcome.
    if (!n_.record_extras) return;
    try {
        n_.record_extras(db, rec, voter_id, walklist_id, canvasser_id, result, when, outcome);
    } catch (const sql::Error& e) {
        if (!predates_feature(e)) throw;
    }
}

std::string KnockWriter::apply_result(sql::Db& db, const Json& rec, const std::optional<std::string>& install) const {
    if (!rec.is_object()) throw Refusal("voter_id, walklist_id and canvasser_id are required");
    const auto voter_id = read_id(member(rec, "voter_id"));
    const auto walklist_id = read_id(member(rec, "walklist_id"));
    const auto canvasser_id = read_id(member(rec, "canvasser_id"));
    if (!voter_id || !walklist_id || !canvasser_id) {
        throw Refusal("voter_id, walklist_id and canvasser_id are required");
    }

    // Stands only when the member is absent; a result that is present but null is refused below.
    std::string result = "Not Home";
    if (auto it = rec.find("result"); it != rec.end()) {
        if (!it->is_string() || !is_result_type(it->get_ref<const std::string&>())) throw Refusal("invalid result");
        result = it->get<std::string>();
    }

    if (n_.check_canvasser_for_walklist) {
        // Stays empty when the hook fails for want of its tables, which lets the knock through.
        std::optional<std::string> why;
        try {
            why = n_.check_canvasser_for_walklist(db, *canvasser_id, *walklist_id);
        } catch (const sql::Error& e) {
            if (!predates_feature(e)) throw;
        }
        if (why) throw Refusal(*why);
    }

    const std::string notes = notes_of(rec);
    const std::string when = _when(member(rec, "recorded_at"), clock_);
    const Json& sent_tid = member(rec, "result_tid");
    // A missing or malformed id is replaced, not refused. It matters only for an insert, as an
    // update keeps the row's own result_tid.
    std::string tid = sent_tid.is_string() && _TID(sent_tid.get_ref<const std::string&>())
                          ? sent_tid.get<std::string>()
                          : identity::new_result_id();
    // This lookup and the write after it are separate statements, held together by the caller's
    // transaction.
    const auto stored = db.one("SELECT id, canvassed_at FROM canvass_results WHERE voter_id=? AND walklist_id=?",
                               {*voter_id, *walklist_id});
    std::string outcome;
    if (!stored) {
        // The outbox knows a knock by its result_tid, so a new knock whose id another knock already
        // holds would wait behind that one's entry and never be sent. It gets an id of its own.
        if (db.one("SELECT 1 FROM canvass_results WHERE result_tid=? LIMIT 1", {tid})) tid = identity::new_result_id();
        // A request without an install leaves install_tid at its default, NULL.
        if (install) {
            db.execute(
                "INSERT INTO canvass_results(voter_id,walklist_id,canvasser_id,result,notes,canvassed_at,result_tid,"
                "install_tid) VALUES(?,?,?,?,?,?,?,?)",
                {*voter_id, *walklist_id, *canvasser_id, result, notes, when, tid, *install});
        } else {
            db.execute(
                "INSERT INTO canvass_results(voter_id,walklist_id,canvasser_id,result,notes,canvassed_at,result_tid) "
                "VALUES(?,?,?,?,?,?,?)",
                {*voter_id, *walklist_id, *canvasser_id, result, notes, when, tid});
        }
        outcome = "created";
    } else if (stored_text((*stored)["canvassed_at"]) > when) {
        // With 10:00:05 stored, a knock from 10:00:00 the same day ends here: the row stays and no
        // region is locked. Equal times go on to the update, so a knock sent twice answers
        // "updated".
        _extras(db, rec, *voter_id, *walklist_id, *canvasser_id, result, when, "stale");
        return "stale";
    } else {
        if (install) {
            db.execute(
                "UPDATE canvass_results SET canvasser_id=?, result=?, notes=?, canvassed_at=?, install_tid=? WHERE id=?",
                {*canvasser_id, result, notes, when, *install, (*stored)["id"]});
        } else {
            // Without an install, install_tid keeps what an earlier knock left there.
            db.execute("UPDATE canvass_results SET canvasser_id=?, result=?, notes=?, canvassed_at=? WHERE id=?",
                       {*canvasser_id, result, notes, when, (*stored)["id"]});
        }
        outcome = "updated";
    }
    // Reached only once the row is written, so a refused or stale knock never locks a region.
    _lock(db, *canvasser_id);
    _extras(db, rec, *voter_id, *walklist_id, *canvasser_id, result, when, outcome);
    return outcome;
}

}  // namespace canvass::field
