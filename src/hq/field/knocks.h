// Door knocks into a station's own database: the one knock writer (used by the v2 routes and by
// station mode), the canvasser's region codes it checks against, the admin copy's nudge after
// new work, and the routes for one knock and for a phone's offline queue.
#pragma once
#include <functional>
#include <string>

#include "core/clock.h"
#include "regions/eligibility.h"
#include "hq/field/frame.h"

namespace canvass::store::field {

// The admin copy's background copy of one station, reached through module state: the
// headquarters loader puts the admin copy's kick here. While the slot is empty nothing is asked.
struct AdminCopySlot {
    std::function<void(const StationRow&)> kick;
};
// Created when the field group loads; the loader fills it before the first request.
AdminCopySlot& admin_copy_slot(runtime::Context& ctx);

inline constexpr std::size_t KNOCK_NOTES_LIMIT = 2000;  // code points

// "created", "updated" or "stale". The record is read and checked before anything is touched;
// the voter, walklist, region and stored time are then decided and written in one transaction
// of `db`, committed before it returns. A record that can never be accepted is refused with
// Deny 400; every other error passes through, the transaction rolled back. The later device
// time wins, an equal one replaces; an earlier one is "stale" and writes nothing.
std::string apply_knock(StationDB& db, const std::string& canvasser_tid, const regions::Codes& cv_codes,
                        const Json& rec, const core::Clock& clock);

// The region codes of the session's canvasser in this station (all none without an account).
regions::Codes _cv_codes(StationDB& db, const web::Request& request);
// The same codes from an account row already read.
regions::Codes _cv_codes(const Account& account);

// Asks the admin copy to copy the station now. Returns at once; never fails.
void _tell_admins(runtime::Context& ctx, const StationRow& row);

// The key of a batch entry: the record's result_tid when it is non-empty text, else its
// voter_tid as sent when that is non-empty text or a non-zero number, else null.
Json _knock_key(const Json& rec);

web::Response canvass(runtime::Context& ctx, web::Request& request);
web::Response canvass_batch(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::store::field
