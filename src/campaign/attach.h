// What the campaign already knows about each door of a walklist going to a phone: the voter's
// door survey there, the do-not-contact flag and the number of knocks logged.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sql/db.h"

namespace canvass::campaign {

// Walklist id and that walklist's voter objects (a JSON array of objects holding an integer
// `id`), in the caller's order.
using VotersByWalklist = std::vector<std::pair<std::int64_t, nlohmann::json*>>;

// Adds `survey` (object or null; `phone` only with include_phone), `do_not_contact` (boolean) and
// `attempts` to every voter object of each non-empty list, in place. Reads only; database errors
// and a stored issue list that is not JSON reach the caller.
void attach_surveys(sql::Db& db, const VotersByWalklist& voters_by_wl, bool include_phone = false);

// The largest number of `?` parameters one statement may carry on this connection.
int _param_limit(sql::Db& db);

}  // namespace canvass::campaign
