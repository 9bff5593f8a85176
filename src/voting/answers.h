// Readers of the voting system's answers: poll lists and summaries, poll details, public keys
// and tallies. They take whatever came back and never throw on its shape.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "sql/db.h"
#include "voting/urnwell.h"
#include "web/http.h"

namespace canvass::voting {

// An answer as _try_urnwell makes it of a status and a body.
UrnwellAnswer answer_of(long status, const std::string& body);

// The summaries of one poll list ({"polls": [...]} or a bare list), or the error text
// "<path>: <the answer as text>".
void collect_summaries(const UrnwellAnswer& list, const std::string& path, std::vector<Json>& summaries,
                       std::vector<std::string>& errors);

// One summary with what its detail call gave.
struct FetchedPoll {
    Json id;
    Json title;
    Json until;  // the summary's end time: `until` when set, else `lasts_until`, else ""
    Json poll_type;
    bool detail_ok = false;
    Json lasts_from;  // of the detail's poll
    Json lasts_until;
    Json candidates = Json::array();
};

// None for a summary that is no object or has no whole-number or text `id`.
std::optional<FetchedPoll> read_summary(const Json& summary);
// Takes the detail's times and candidates when the call succeeded with an object.
void read_detail(FetchedPoll& poll, const UrnwellAnswer& detail);
// The candidate rows of a poll from a detail's candidates (elements that are not objects skipped).
void insert_sync_candidates(sql::Db& db, std::int64_t local_id, const Json& candidates);

// The public-key answer of a poll detail: 200 with the key, 409 for a poll that is not active,
// 502 for a failed call or a missing key.
web::Response pubkey_answer(const UrnwellAnswer& detail, const Json& urnwell_poll_id);

// The voting system's tally from a poll detail, or null when the answer is not usable.
Json tally_of(const UrnwellAnswer& detail);

}  // namespace canvass::voting
