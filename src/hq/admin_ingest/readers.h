// The admin copy's readers of outside bytes: an outbox row's payload (written by a station's
// triggers, but read back from a file or a hosted database the copy does not own) and the copy
// routes' request bodies.
#pragma once
#include <optional>
#include <string>

#include "sql/db.h"
#include "web/http.h"

namespace canvass::store::admin_ingest {

// The local id named by an outbox payload ({"id": n}), or nothing for a payload that names none
// (null, not JSON, not an object, no whole-number id).
std::optional<long long> outbox_local_id(const sql::Value& payload);

// The station a copy request names. The body is read leniently: no body, a body not marked as
// JSON, bad JSON or null count as {}; an absent, null or empty member names none; a number
// counts as its text. A body that is no object, or a member that is no text or number, is
// refused with its 400 answer.
struct StationRef {
    std::optional<std::string> ref;
    std::optional<web::Response> refused;
};
StationRef station_ref(const web::Request& request);

}  // namespace canvass::store::admin_ingest
