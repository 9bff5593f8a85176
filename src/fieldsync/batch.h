// The push batch: the due outbox rows turned into records read from the live tables at send
// time, and the envelope (batch id, device id) the sender adds.
#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "sql/db.h"

namespace canvass::fieldsync {

// The lists of a batch, in the contract's order.
enum BatchList : int { kCanvassers, kWalklists, kResults, kTrackPoints, kInstalls, kBatchLists };
inline constexpr const char* kBatchListNames[kBatchLists] = {"canvassers", "walklists", "results", "track_points",
                                                             "installs"};

// A record that no batch can carry as it is stored (text that is not UTF-8, text where a number
// belongs); what() says which member and why, for the operator who mends it, and is the reason
// its row is parked with.
struct Unwritable : std::runtime_error {
    explicit Unwritable(const std::string& why) : std::runtime_error("cannot be put into a batch: " + why) {}
};

// A batch's records as JSON text, list by list, each record's place kept so that any part of the
// batch can be written again as a batch of its own.
class BatchText {
public:
    // Appends a record to `list`: `write` appends the record's JSON text to the string it is
    // given. A record whose writing throws leaves nothing behind; the exception goes on.
    template <class Write>
    void add(int list, Write&& write) {
        std::string& text = lists_[list];
        const std::size_t before = text.size();
        if (before > 0) text.push_back(',');
        try {
            std::forward<Write>(write)(text);
        } catch (...) {
            text.resize(before);
            throw;
        }
        at_.push_back(At{list, before > 0 ? before + 1 : 0, text.size()});
    }
    std::size_t size() const { return at_.size(); }
    // The batch object of every record: the five lists, then `batch_id` and `device_id`
    // (neither when `batch_id` is empty).
    std::string body(const std::string& batch_id = "", const std::string& device_id = "") const;
    // The same of the records `part` (indexes in the order they were added, ascending).
    std::string body(std::span<const std::size_t> part, const std::string& batch_id,
                     const std::string& device_id) const;

private:
    struct At {
        int list;
        std::size_t begin, end;
    };
    std::string lists_[kBatchLists];
    std::vector<At> at_;
};

// A record's JSON object as text; a member that cannot be written raises Unwritable naming it.
std::string record_json(const nlohmann::ordered_json& record);

struct Resolution {
    // The JSON text of an object of the five lists in the contract's order, each record's members
    // in theirs: what the record makers' objects in those lists dump to. Set by _resolve (the
    // drain writes its text from `records` with write_batch instead).
    std::string batch;
    std::vector<std::int64_t> resolved_ids;  // outbox row ids that produced a record, in row order
    std::vector<std::int64_t> orphan_ids;    // rows whose source is gone (or never named one)
    // Outbox row id -> install identifier: a result's or track point's install ("" when none),
    // an install row's own identifier. Canvasser, walklist and orphan rows have no entry.
    std::map<std::int64_t, std::string> row_installs;
    // What read_records read for each record, in row order, until write_batch writes it.
    struct Record {
        int list;                                // its list's place in the contract's order
        sql::Row row;                            // the values its maker takes, from column `first`
        std::size_t first = 0;
        std::vector<sql::Value> canvasser_tids;  // an install's canvassers
    };
    std::vector<Record> records;
};

// Reads the record of every outbox row (at least its id, entity_type and payload, in the
// sender's order). Writes nothing. A row whose payload is not JSON, or names no source id, is an
// orphan. Query failures raise. The records are kept as read; write_batch makes their text.
Resolution read_records(sql::Db& db, const std::vector<sql::Row>& rows);
// A record write_records left out, by its place among the records, and why.
struct Unwritten {
    std::size_t record;
    std::string reason;
};
// Writes the records read (which it uses up) into `text`, in their order; a record's missing
// time is the clock's now. A record that cannot be written is left out and named in the result.
// Touches no database.
std::vector<Unwritten> write_records(std::vector<Resolution::Record>&& records, const core::Clock& clock,
                                     BatchText& text);
// The batch's text (Resolution::batch) from the records read, which it uses up. A record that
// cannot be written raises Unwritable.
std::string write_batch(std::vector<Resolution::Record>&& records, const core::Clock& clock);
// read_records, then write_batch into `batch`.
Resolution _resolve(sql::Db& db, const std::vector<sql::Row>& rows, const core::Clock& clock);

// The record makers: the one form of each record a batch carries, with the fallbacks of its
// members (NULL, empty text or zero become "", 0 or 0.0 where the record says so). Each takes
// the stored values in the order its comment lists; the readers select them in that order.

// result_tid, canvasser_tid, walklist_tid, voter_tid, voter_name, street, city, lat, lng,
// result, notes, canvassed_at, install_tid
nlohmann::ordered_json result_record(std::span<const sql::Value> v, const core::Clock& clock);
// canvasser_tid, walklist_tid, lat, lng, accuracy_m, speed_ms, recorded_at, install_tid.
// A point whose canvasser_tid is blank has no record: check record_blank first.
nlohmann::ordered_json track_record(std::span<const sql::Value> v, const core::Clock& clock);
// walklist_tid, name, campaign name, assigned canvasser_tid, total_doors, target_voters,
// distance_miles
nlohmann::ordered_json walklist_record(std::span<const sql::Value> v);
// canvasser_tid, username, full_name, campaign name
nlohmann::ordered_json canvasser_record(std::span<const sql::Value> v);

// NULL, empty text or blob, or numerically zero.
bool record_blank(const sql::Value& v);
// The value as text: NULL is "", numbers their JSON text.
std::string record_text(const sql::Value& v);

// "batch_" and the first 24 hex digits of a new random version-4 UUID.
std::string new_batch_id();

// The walklist's planned distance in kilometres from miles, 3 decimals, halves to even.
double planned_km(double miles);

}  // namespace canvass::fieldsync
