/*
 * Turns outbox rows into the JSON text of one batch. read_records takes the source id from each
 * row's payload, reads the current values from the live tables and sorts the rows into resolved
 * and orphan; write_records then writes the values into a BatchText, whose body() adds the list
 * names and the envelope. The *_members templates fix each record's members, their order and their
 * fallbacks, and serve both the text output and the public makers that return JSON objects. They
 * read values by position, so a change to a SELECT's columns must be matched in its template.
 */
#include "fieldsync/batch.h"

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/crypto.h"
#include "core/numbers.h"
#include "fieldsync/sync.h"

namespace canvass::fieldsync {
namespace {

using Json = nlohmann::ordered_json;

// A stored value as JSON, keeping its type.
Json as_json(const sql::Value& v) {
    if (v.is_null()) return nullptr;
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_double();
    // Blob bytes become a JSON string, so bytes that are not UTF-8 are accepted here and fail only
    // when the value is dumped.
    if (v.is_blob()) return v.as_blob().bytes;
    return v.as_text();
}

std::string as_text(const sql::Value& v) { return record_text(v); }

// A missing part leaves no stray comma: "12 Oak St" and "Leeds" give "12 Oak St, Leeds", "12 Oak
// St" and NULL give "12 Oak St", and two blanks give empty text.
std::string join_address(const sql::Value& street, const sql::Value& city) {
    std::string out;
    for (const auto* part : {&street, &city}) {
        if (part->is_null()) continue;
        const auto text = as_text(*part);
        if (text.empty()) continue;
        out += out.empty() ? text : ", " + text;
    }
    return out;
}

// The payload the outbox triggers write, json_object('id', <integer>): its integer, read without
// the JSON parser, or none for any other text (leading zeros, which JSON refuses, included).
std::optional<std::int64_t> trigger_payload_id(std::string_view payload) {
    constexpr std::string_view head = "{\"id\":";
    // The head does not end in "}", so a payload that passes both tests is at least one character
    // longer than it and the length below cannot wrap. For {"id":42} the digits are "42".
    if (!payload.starts_with(head) || !payload.ends_with('}')) return std::nullopt;
    const std::string_view digits = payload.substr(head.size(), payload.size() - head.size() - 1);
    const std::string_view unsigned_part = digits.starts_with('-') ? digits.substr(1) : digits;
    // The sign is set aside for this test only, so that "-07" is refused like "07" while "0"
    // passes.
    if (unsigned_part.empty() || (unsigned_part[0] == '0' && unsigned_part.size() > 1)) return std::nullopt;
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The number must fill the whole space between head and brace. With {"id":4,"x":1} the reading
    // stops at the comma, so the result is none and source_id falls back to the parser; a number
    // too large for 64 bits also gives none.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

// The payload's source id as a query parameter, or none.
std::optional<sql::Value> source_id(const sql::Value& payload) {
    // Tries the cheap form first and parses only what it refuses. The parser is told not to throw,
    // so broken JSON comes back as discarded and yields none, which makes the row an orphan in
    // read_records.
    if (!payload.is_text()) return std::nullopt;
    if (const auto id = trigger_payload_id(payload.as_text())) return sql::Value(*id);
    const auto doc = Json::parse(payload.as_text(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto it = doc.find("id");
    if (it == doc.end()) return std::nullopt;
    if (it->is_number_integer()) return sql::Value(it->get<std::int64_t>());
    if (it->is_number_unsigned()) return sql::Value(static_cast<long long>(it->get<std::int64_t>()));
    if (it->is_number_float()) return sql::Value(it->get<double>());
    // Text ids are kept as text, which is what an install row needs, being looked up by its
    // install_tid.
    if (it->is_string()) return sql::Value(it->get<std::string>());
    return std::nullopt;
}

// `alias`.install_tid when the table has that column, else NULL.
std::string _col(sql::Db& db, const std::string& table, const std::string& alias) {
    // Gives SQL text to splice into a SELECT. The literal NULL keeps the column count the same
    // when the table has no install_tid, so the positions read later still hold.
    for (const auto& name : db.columns(table)) {
        if (name == "install_tid") return alias + ".install_tid";
    }
    return "NULL";
}

}  // namespace

// Only empty text is blank: the text "0" is not, while the numbers 0 and 0.0 are.
bool record_blank(const sql::Value& v) {
    if (v.is_null()) return true;
    if (v.is_text()) return v.as_text().empty();
    if (v.is_int()) return v.as_int() == 0;
    if (v.is_real()) return v.as_double() == 0.0;
    return v.as_blob().bytes.empty();
}

std::string record_text(const sql::Value& v) {
    // Text is returned before the JSON step because dump() would put quotes round it; the integer
    // 42 becomes "42" through dump().
    if (v.is_text()) return v.as_text();
    if (v.is_null()) return "";
    return as_json(v).dump();
}

namespace {

// The record makers write their members through one of two outputs: a JSON object (the
// makers' public forms, which other senders put in batches of their own) or the batch's text.

// Members into a JSON object.
class JsonRecord {
public:
    void member(const char* key, const sql::Value& v) { rec_[key] = as_json(v); }
    void member(const char* key, std::string text) { rec_[key] = std::move(text); }
    void member(const char* key, double v) { rec_[key] = v; }
    void member(const char* key, std::int64_t v) { rec_[key] = v; }
    void member(const char* key, const std::vector<sql::Value>& list) {
        Json items = Json::array();
        for (const auto& v : list) items.push_back(as_json(v));
        rec_[key] = std::move(items);
    }
    // Moves the object out, so one JsonRecord makes one record.
    Json take() { return std::move(rec_); }

private:
    // An ordered object, so members dump in the order the templates write them, as in the text
    // output.
    Json rec_ = Json::object();
};

constexpr const char* kNotUtf8 = " holds text that is not UTF-8";

// A stored distance as a number: SQLite keeps a text the column could not make a number of.
double stored_number(const sql::Value& v, const char* column) {
    // NULL must not reach this function, since it would be reported as bytes; walklist_members
    // tests record_blank first.
    if (v.is_int() || v.is_real()) return v.as_double();
    throw Unwritable(std::string(column) + " holds " + (v.is_text() ? "text" : "bytes") + " where a number belongs");
}

// Printable ASCII without a quote or backslash stands in JSON text as it is.
bool plain_json_text(std::string_view s) {
    // Bytes of 0x80 and above are refused whether char is signed or not: signed they are negative
    // and fall below 0x20, unsigned they exceed 0x7E. They then go to the library's writer, which
    // checks the UTF-8.
    for (char c : s)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    return true;
}

// The library's writer appending to whichever text it is pointed at.
class TextTarget : public nlohmann::detail::output_adapter_protocol<char> {
public:
    // Must point at a string before the writer is used. Being changeable, it lets one serializer
    // serve whichever list the next record belongs to.
    std::string* to = nullptr;
    void write_character(char c) override { to->push_back(c); }
    void write_characters(const char* s, std::size_t n) override { to->append(s, n); }
};

// Members appended to JSON text as the JSON object's dump() writes them: the common parts
// (plain text, whole numbers) directly, anything else (escapes, other UTF-8, fractions) by the
// library's own writer, which also refuses text that is not UTF-8 as dump() does.
class TextRecord {
public:
    // The strict handler makes the library throw on bad UTF-8 instead of replacing or dropping
    // bytes.
    TextRecord() : target_(std::make_shared<TextTarget>()), lib_(target_, ' ', Json::error_handler_t::strict) {}

    // Starts a record at the end of `out`.
    void begin(std::string& out) {
        // Both the direct appends and the library's writer must be pointed at the same string, or
        // a record would be split between two. The string has to outlive the record, up to end().
        out_ = &out;
        target_->to = &out;
        out_->push_back('{');
        first_ = true;
    }
    void end() { out_->push_back('}'); }

    void member(const char* key, const sql::Value& v) {
        name(key);
        value(v);
    }
    void member(const char* key, const std::string& text) {
        name(key);
        string(text);
    }
    void member(const char* key, double v) {
        name(key);
        // The library formats the number, so 0.0 is written as 0.0 and not 0, and a value that is
        // not finite becomes null, as dump() would have it.
        lib_.dump(Json(v), false, false, 0);
    }
    void member(const char* key, std::int64_t v) {
        name(key);
        integer(v);
    }
    void member(const char* key, const std::vector<sql::Value>& list) {
        name(key);
        out_->push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out_->push_back(',');
            value(list[i]);
        }
        out_->push_back(']');
    }

private:
    // Keys are the record's own ASCII names.
    void name(const char* key) {
        // Remembered before the value is written, so that string() can name the member if its text
        // is refused.
        key_ = key;
        if (!first_) out_->push_back(',');
        first_ = false;
        out_->push_back('"');
        *out_ += key;
        *out_ += "\":";
    }
    // As as_json(v) dumps.
    void value(const sql::Value& v) {
        if (v.is_null()) {
            *out_ += "null";
        } else if (v.is_int()) {
            integer(v.as_int());
        } else if (v.is_real()) {
            lib_.dump(Json(v.as_double()), false, false, 0);
        } else if (v.is_text()) {
            string(v.as_text());
        } else {
            // Blob bytes take the same path as text, so they get the same escaping and the same
            // UTF-8 check.
            string(v.as_blob().bytes);
        }
    }
    void string(const std::string& text) {
        if (plain_json_text(text)) {
            out_->push_back('"');
            *out_ += text;
            out_->push_back('"');
        } else {
            try {
                lib_.dump(Json(text), false, false, 0);
            } catch (const nlohmann::json::type_error&) {
                // Part of the string may already stand in the output when the library throws.
                // BatchText::add cuts the list back to where the record began, so nothing needs
                // undoing here.
                throw Unwritable(key_ + kNotUtf8);
            }
        }
    }
    void integer(std::int64_t v) {
        // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot
        // run out of room and its error code is not looked at.
        char buf[24];
        out_->append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    }

    // Declared before lib_ because members are initialised in this order and lib_ is built from
    // it.
    std::shared_ptr<TextTarget> target_;
    nlohmann::detail::serializer<Json> lib_;
    std::string* out_ = nullptr;
    bool first_ = true;
    std::string key_;  // of the member being written
};

// The stored value, or `fallback` when it is NULL, empty text or numerically zero.
template <class Out, class Fallback>
void member_or(Out& out, const char* key, const sql::Value& v, Fallback fallback) {
    // The fallback's type chooses the overload of member(): 0.0 is written as 0.0 and
    // std::int64_t{0} as 0. A stored integer 0 in a column with a 0.0 fallback is therefore sent
    // as 0.0.
    if (record_blank(v))
        out.member(key, fallback);
    else
        out.member(key, v);
}

template <class Out>
void result_members(Out& out, std::span<const sql::Value> k, const core::Clock& clock) {
    // result_tid and result have no fallback, so a stored NULL goes out as null. Street and city,
    // k[5] and k[6], are merged into the one address member.
    out.member("result_tid", k[0]);
    member_or(out, "canvasser_tid", k[1], std::string());
    member_or(out, "walklist_tid", k[2], std::string());
    member_or(out, "voter_tid", k[3], std::string());
    member_or(out, "voter_name", k[4], std::string());
    out.member("address", join_address(k[5], k[6]));
    member_or(out, "lat", k[7], 0.0);
    member_or(out, "lng", k[8], 0.0);
    out.member("result", k[9]);
    member_or(out, "notes", k[10], std::string());
    // The clock supplies the time when the row has none stored.
    out.member("device_recorded_at", _iso(k[11], clock));
    member_or(out, "install_tid", k[12], std::string());
}

template <class Out>
void track_members(Out& out, std::span<const sql::Value> t, const core::Clock& clock) {
    // Written as stored, without a fallback, because read_records has already turned points with a
    // blank canvasser_tid into orphans.
    out.member("canvasser_tid", t[0]);
    member_or(out, "walklist_tid", t[1], std::string());
    out.member("lat", t[2]);
    out.member("lng", t[3]);
    member_or(out, "accuracy_m", t[4], 0.0);
    member_or(out, "speed_ms", t[5], 0.0);
    out.member("recorded_at", _iso(t[6], clock));
    member_or(out, "install_tid", t[7], std::string());
}

template <class Out>
void walklist_members(Out& out, std::span<const sql::Value> w) {
    out.member("walklist_tid", w[0]);
    out.member("name", w[1]);
    member_or(out, "campaign", w[2], std::string());
    member_or(out, "assigned_tid", w[3], std::string());
    member_or(out, "total_doors", w[4], std::int64_t{0});
    member_or(out, "target_voters", w[5], std::int64_t{0});
    // The blank test comes first so that NULL or empty text gives 0.0; any other text or bytes
    // raises Unwritable from stored_number.
    out.member("planned_km", record_blank(w[6]) ? 0.0 : planned_km(stored_number(w[6], "distance_miles")));
}

template <class Out>
void canvasser_members(Out& out, std::span<const sql::Value> c) {
    out.member("canvasser_tid", c[0]);
    out.member("username", c[1]);
    member_or(out, "full_name", c[2], std::string());
    member_or(out, "campaign", c[3], std::string());
    // The same stored username is sent a second time under this name.
    out.member("voting_username", c[1]);
}

// install_tid, label, user_agent, app_version, first_seen_at; `canvasser_tids` its canvassers'.
template <class Out>
void install_members(Out& out, std::span<const sql::Value> i, const std::vector<sql::Value>& canvasser_tids,
                     const core::Clock& clock) {
    out.member("install_tid", i[0]);
    member_or(out, "label", i[1], std::string());
    member_or(out, "user_agent", i[2], std::string());
    member_or(out, "app_version", i[3], std::string());
    out.member("first_seen_at", _iso(i[4], clock));
    // Passed apart from the row's values because an install can have several canvassers, or none,
    // which gives an empty list.
    out.member("canvasser_tids", canvasser_tids);
}

}  // namespace

Json result_record(std::span<const sql::Value> k, const core::Clock& clock) {
    // The object form does not check text: a value that is not UTF-8 is taken in here and fails
    // when the object is dumped, which record_json reports by member name.
    JsonRecord out;
    result_members(out, k, clock);
    return out.take();
}

Json track_record(std::span<const sql::Value> t, const core::Clock& clock) {
    JsonRecord out;
    track_members(out, t, clock);
    return out.take();
}

Json walklist_record(std::span<const sql::Value> w) {
    JsonRecord out;
    // Can itself raise Unwritable, when distance_miles holds something other than a number.
    walklist_members(out, w);
    return out.take();
}

Json canvasser_record(std::span<const sql::Value> c) {
    JsonRecord out;
    canvasser_members(out, c);
    return out.take();
}

std::string record_json(const Json& record) {
    try {
        return record.dump();
    } catch (const nlohmann::json::type_error&) {
        // The library's error does not say which member failed, so each value is dumped alone
        // until one throws, and that one's key goes into the message.
        for (const auto& [key, value] : record.items()) {
            try {
                (void)value.dump();
            } catch (const nlohmann::json::type_error&) {
                throw Unwritable(key + kNotUtf8);
            }
        }
        // Reached when each value dumps by itself, for example when a key is the bad text; the
        // library's own error is then passed on.
        throw;
    }
}

namespace {

// `"name":[` of each list, the closing "]" and the envelope appended after the lists.
void open_list(std::string& out, int list) {
    if (list > 0) out.push_back(',');
    out += '"';
    out += kBatchListNames[list];
    out += "\":[";
}
void close_batch(std::string& out, const std::string& batch_id, const std::string& device_id) {
    // Without a batch id the device id is left out as well, even if one was given.
    if (!batch_id.empty()) {
        out += ",\"batch_id\":";
        // Dumping the ids quotes and escapes them, so they may hold characters that JSON text
        // cannot carry bare.
        out += nlohmann::json(batch_id).dump();
        out += ",\"device_id\":";
        out += nlohmann::json(device_id).dump();
    }
    out.push_back('}');
}

// The rows of one kind read for many source ids at once: `head` selects the record's values from
// its tables joined to "j", the ids' positions (key) and values, and ends with the join's
// condition on j.value, so that each id matches as it would bound alone to "id = ?". Returns the
// row of each position that found one.
std::vector<std::optional<sql::Row>> read_sources(sql::Db& db, const std::string& head,
                                                  const std::vector<sql::Value>& ids) {
    std::vector<std::optional<sql::Row>> out(ids.size());
    // No ids means no query at all.
    if (ids.empty()) return out;
    // All the ids travel as one bound parameter, a JSON array such as [12,15,"ab"], so one
    // statement serves any number of them.
    std::string list = "[";
    for (const auto& id : ids) {
        if (list.size() > 1) list += ',';
        if (id.is_int())
            list += std::to_string(id.as_int());
        else
            list += as_json(id).dump();
    }
    list += ']';
    // The first column is the id's zero-based place in the array, which puts each row in its slot
    // whatever order the rows arrive in. An id listed twice has two places and gets a row for
    // each. If the joins give several rows for one place, the first is kept; a place with none
    // stays empty and becomes an orphan.
    for (auto& row : db.query(head, {list})) {
        const auto at = static_cast<std::size_t>(row[0].as_int());
        if (at < out.size() && !out[at]) out[at] = std::move(row);
    }
    return out;
}

}  // namespace

Resolution read_records(sql::Db& db, const std::vector<sql::Row>& rows) {
    Resolution out;
    out.records.reserve(rows.size());
    // Looked up once for the whole call, as the answer is the same for each row of the table.
    const std::string cr_install = _col(db, "canvass_results", "cr");
    const std::string tp_install = _col(db, "track_points", "t");

    // Knocks and breadcrumbs, the bulk of a batch, are read with one statement each: the first
    // column is the id's position in the list, the rest the values their record makers take.
    const std::string result_sql =
        "SELECT j.key, cr.result_tid, c.canvasser_tid, w.walklist_tid, v.voter_tid, v.full_name, a.street, a.city, "
        "a.lat, a.lng, cr.result, cr.notes, cr.canvassed_at, " + cr_install + " AS install_tid "
        "FROM json_each(?) j JOIN canvass_results cr ON cr.id = j.value "
        "LEFT JOIN canvassers c ON c.id = cr.canvasser_id LEFT JOIN walklists w ON w.id = cr.walklist_id "
        "LEFT JOIN voters v ON v.id = cr.voter_id LEFT JOIN addresses a ON a.id = v.address_id";
    // The inner JOIN drops ids whose point is gone, while the LEFT JOINs keep a point whose
    // canvasser or walklist is gone, with NULL in their columns. After j.key, columns 1 to 8 are
    // the t[0] to t[7] of track_members.
    const std::string track_sql =
        "SELECT j.key, c.canvasser_tid, w.walklist_tid, t.lat, t.lng, t.accuracy_m, t.speed_ms, t.recorded_at, " +
        tp_install + " AS install_tid FROM json_each(?) j JOIN track_points t ON t.id = j.value "
        "LEFT JOIN canvassers c ON c.id = t.canvasser_id LEFT JOIN walklists w ON w.id = t.walklist_id";

    // Holds a row between the two passes: the first collects the ids, the second makes the records
    // once the shared reads are done.
    struct Wanted {
        std::int64_t row_id;
        std::string type;
        std::optional<sql::Value> sid;
        std::size_t at = 0;  // position among the ids of its kind read together
    };
    std::vector<Wanted> wanted;
    wanted.reserve(rows.size());
    std::vector<sql::Value> result_ids, track_ids;
    for (const auto& row : rows) {
        Wanted w{row["id"].as_int(), as_text(row["entity_type"]), source_id(row["payload"])};
        // Only rows with a source id get a place in an id list. The others keep at = 0, which is
        // some other row's place, so the second pass must test sid before it uses at.
        if (w.sid && w.type == "result") {
            w.at = result_ids.size();
            result_ids.push_back(*w.sid);
        } else if (w.sid && w.type == "track_point") {
            w.at = track_ids.size();
            track_ids.push_back(*w.sid);
        }
        wanted.push_back(std::move(w));
    }
    auto result_rows = read_sources(db, result_sql, result_ids);
    auto track_rows = read_sources(db, track_sql, track_ids);

    // Goes through the rows in the sender's order again, so the records and both id lists keep
    // that order although results and points were read together.
    for (const auto& w : wanted) {
        const auto& sid = w.sid;
        bool made = false;
        std::optional<std::string> install;
        // The record's values from column `first` of `row`.
        auto keep = [&](BatchList list, sql::Row&& row, std::size_t first, std::vector<sql::Value> tids = {}) {
            out.records.push_back(Resolution::Record{list, std::move(row), first, std::move(tids)});
            made = true;
        };

        if (!sid) {
            // no source id: nothing to look up
        } else if (w.type == "result") {
            if (auto& r = result_rows[w.at]) {
                // Column 13 is install_tid, as j.key takes column 0. It has to be copied before
                // keep() moves the row away.
                install = as_text((*r)[13]);
                keep(kResults, std::move(*r), 1);
            }
        } else if (w.type == "track_point") {
            auto& r = track_rows[w.at];
            // A point whose canvasser has no identifier is treated like one whose source is gone:
            // the row becomes an orphan.
            if (r && !record_blank((*r)[1])) {
                install = as_text((*r)[8]);
                keep(kTrackPoints, std::move(*r), 1);
            }
        } else if (w.type == "canvasser") {
            if (auto r = db.one("SELECT c.canvasser_tid, c.username, c.full_name, cp.name FROM canvassers c "
                                "LEFT JOIN campaigns cp ON cp.id = c.campaign_id WHERE c.id = ?",
                                {*sid})) {
                // These single reads select no position column, so the record's values start at
                // column 0 and not 1.
                keep(kCanvassers, std::move(*r), 0);
            }
        } else if (w.type == "walklist") {
            if (auto r = db.one("SELECT w.walklist_tid, w.name, cp.name, c.canvasser_tid, w.total_doors, "
                                "w.target_voters, w.distance_miles FROM walklists w "
                                "LEFT JOIN campaigns cp ON cp.id = w.campaign_id "
                                "LEFT JOIN canvassers c ON c.id = w.assigned_to WHERE w.id = ?",
                                {*sid})) {
                keep(kWalklists, std::move(*r), 0);
            }
        } else if (w.type == "install") {
            if (auto r = db.one("SELECT install_tid, label, user_agent, app_version, first_seen_at FROM app_installs "
                                "WHERE install_tid = ?",
                                {*sid})) {
                std::vector<sql::Value> tids;
                // Links to canvassers without an identifier are skipped, so the list holds no
                // nulls. The query uses the row's own install_tid and so must run before the row
                // is moved.
                for (const auto& link : db.query("SELECT c.canvasser_tid FROM install_canvassers ic "
                                                 "JOIN canvassers c ON c.id = ic.canvasser_id "
                                                 "WHERE ic.install_tid = ? AND c.canvasser_tid IS NOT NULL",
                                                 {(*r)[0]})) {
                    tids.push_back(link[0]);
                }
                install = as_text((*r)[0]);
                keep(kInstalls, std::move(*r), 0, std::move(tids));
            }
        }

        // Each row ends in exactly one of the two id lists; an unknown entity type also lands
        // among the orphans. An empty install is still recorded, which tells a result without an
        // install from a canvasser or walklist row, which has no entry.
        if (made) {
            out.resolved_ids.push_back(w.row_id);
            if (install) out.row_installs[w.row_id] = *install;
        } else {
            out.orphan_ids.push_back(w.row_id);
        }
    }
    return out;
}

std::string BatchText::body(const std::string& batch_id, const std::string& device_id) const {
    std::string out;
    // Room for the envelope too.
    std::size_t size = 160;
    // 24 covers a list's name and punctuation: the longest, track_points, needs 12 characters plus
    // six for the comma, quotes, colon and brackets. The sum is only a reservation, so longer ids
    // still fit by growing the string.
    for (const auto& list : lists_) size += list.size() + 24;
    out.reserve(size);
    out.push_back('{');
    // Empty lists are written too, as "results":[], so the object has all five names whatever the
    // records are. Each list's text already holds its commas and is copied whole.
    for (int i = 0; i < kBatchLists; ++i) {
        open_list(out, i);
        out += lists_[i];
        out.push_back(']');
    }
    close_batch(out, batch_id, device_id);
    return out;
}

std::string BatchText::body(std::span<const std::size_t> part, const std::string& batch_id,
                            const std::string& device_id) const {
    std::string out = "{";
    // Goes through the part once per list, because the indexes run across all lists while the
    // output groups the records by list.
    for (int i = 0; i < kBatchLists; ++i) {
        open_list(out, i);
        bool first = true;
        for (const auto r : part) {
            // An index beyond the records added throws std::out_of_range.
            const At& at = at_.at(r);
            if (at.list != i) continue;
            // A kept span starts after the comma that stood before its record, so the separators
            // are put in afresh. Taking the first and third of three results gives one comma
            // between them.
            if (!first) out.push_back(',');
            first = false;
            out.append(lists_[i], at.begin, at.end - at.begin);
        }
        out.push_back(']');
    }
    close_batch(out, batch_id, device_id);
    return out;
}

std::vector<Unwritten> write_records(std::vector<Resolution::Record>&& records, const core::Clock& clock,
                                     BatchText& text) {
    std::vector<Unwritten> left_out;
    TextRecord rec;
    // The place reported for a left-out record counts within `records`, not within `text`.
    // Starting from an empty text, if record 1 of 0, 1, 2 fails, record 2 gets index 1 in the
    // text.
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto& r = records[i];
        try {
            text.add(r.list, [&](std::string& out) {
                rec.begin(out);
                // Skips the leading position column where there is one, so that index 0 is the
                // first value the members template expects.
                const auto v = std::span(r.row.values()).subspan(r.first);
                switch (r.list) {
                    case kCanvassers: canvasser_members(rec, v); break;
                    case kWalklists: walklist_members(rec, v); break;
                    case kResults: result_members(rec, v, clock); break;
                    case kTrackPoints: track_members(rec, v, clock); break;
                    // Takes the installs, the one list not named above.
                    default: install_members(rec, v, r.canvasser_tids, clock); break;
                }
                rec.end();
            });
        } catch (const Unwritable& e) {
            // add() has already removed the partial record, so the loop goes on with the next.
            // Only Unwritable is handled this way; any other exception leaves the function.
            left_out.push_back(Unwritten{i, e.what()});
        }
    }
    records.clear();
    return left_out;
}

std::string write_batch(std::vector<Resolution::Record>&& records, const core::Clock& clock) {
    BatchText text;
    const auto left_out = write_records(std::move(records), clock, text);
    // One record that cannot be written fails the whole text here, and only the first reason is
    // passed on. Callers that want the other records written use write_records.
    if (!left_out.empty()) throw std::runtime_error(left_out.front().reason);
    return text.body();
}

Resolution _resolve(sql::Db& db, const std::vector<sql::Row>& rows, const core::Clock& clock) {
    Resolution out = read_records(db, rows);
    // Writing empties `records`, so the caller gets the text and the id lists but no rows.
    out.batch = write_batch(std::move(out.records), clock);
    return out;
}

std::string new_batch_id() {
    std::string bytes = core::random_bytes(16);
    // Keeps the low four bits and sets the high four to 4, so 0xAB becomes 0x4B.
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two to binary 10, so 0xFF becomes 0xBF.
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);  // RFC 4122 variant
    // Sixteen bytes give 32 hex digits, of which the first 24 cover bytes 0 to 11. Both marked
    // bytes are thus kept and the id is 30 characters long.
    return "batch_" + core::hex_encode(bytes).substr(0, 24);
}

// 0.621371 is miles per kilometre, so dividing converts: 5 miles gives 8.0467 and is sent as
// 8.047.
double planned_km(double miles) { return core::round_half_even(miles / 0.621371, 3); }

}  // namespace canvass::fieldsync
