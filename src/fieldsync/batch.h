// The push batch: the due outbox rows turned into records read from the live tables at send
// time, and the envelope (batch id, device id) the sender adds.
#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "sql/db.h"

namespace canvass::fieldsync {

struct Resolution {
    // The JSON text of an object of the five lists in the contract's order, each record's members
    // in theirs: what the record makers' objects in those lists dump to.
    std::string batch;
    std::vector<std::int64_t> resolved_ids;  // outbox row ids that produced a record, in row order
    std::vector<std::int64_t> orphan_ids;    // rows whose source is gone (or never named one)
    // Outbox row id -> install identifier: a result's or track point's install ("" when none),
    // an install row's own identifier. Canvasser, walklist and orphan rows have no entry.
    std::map<std::int64_t, std::string> row_installs;
};

// Reads the record of every outbox row (at least its id, entity_type and payload, in the
// sender's order). Writes nothing. A row whose payload is not JSON, or names no source id, is an
// orphan. Query failures raise, and so does a text of the records that is not UTF-8.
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
