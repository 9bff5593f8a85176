// The admin copy of the stations' canvasser accounts in the platform database
// (field_canvassers): the roster of one station copied by its `updated_at` watermark, never
// with the password hash.
#pragma once
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::store::admin_ingest {

// A "WARNING:" line, at most once per 30 s per station, naming the station and the kind of the
// rows another station's keys kept from being copied; nothing when `keys` is empty.
void warn_held_elsewhere(runtime::Context& ctx, const std::string& tid, const std::string& kind,
                         const std::vector<std::string>& keys);

// "%Y-%m-%dT%H:%M:%SZ" of the context clock, whole seconds.
std::string _now(const runtime::Context& ctx);

// Copies the station's canvassers changed at or after the watermark "admin_roster" of its
// sync_cursor (every one with `full`) into field_canvassers in one platform transaction, then
// moves the watermark to the greatest updated_at copied. Returns the number of rows read.
// Errors reach the caller; a failed copy leaves the watermark where it was.
int replicate_roster(runtime::Context& ctx, const StationRow& row, bool full = false);

}  // namespace canvass::store::admin_ingest
