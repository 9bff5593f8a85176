// The push batch: the due outbox rows turned into records read from the live tables at send
// time, and the envelope (batch id, device id) the sender adds.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "sql/db.h"

namespace canvass::fieldsync {

struct Resolution {
    // The five lists in the contract's order, each record's members in theirs.
    nlohmann::ordered_json batch;
    std::vector<std::int64_t> resolved_ids;  // outbox row ids that produced a record, in row order
    std::vector<std::int64_t> orphan_ids;    // rows whose source is gone (or never named one)
    // Outbox row id -> install identifier: a result's or track point's install ("" when none),
    // an install row's own identifier. Canvasser, walklist and orphan rows have no entry.
    std::map<std::int64_t, std::string> row_installs;
};

// Reads the record of every outbox row (all columns, in the sender's order). Writes nothing.
// A row whose payload is not JSON, or names no source id, is an orphan. Query failures raise.
Resolution _resolve(sql::Db& db, const std::vector<sql::Row>& rows, const core::Clock& clock);

// "batch_" and the first 24 hex digits of a new random version-4 UUID.
std::string new_batch_id();

// The walklist's planned distance in kilometres from miles, 3 decimals, halves to even.
double planned_km(double miles);

}  // namespace canvass::fieldsync
