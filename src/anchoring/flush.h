// Anchoring of stored submissions that the chain has not taken yet, oldest first.
#pragma once
#include <cstdint>

#include "runtime/context.h"
#include "sql/db.h"

namespace canvass::anchoring {

// Anchors every anchor_submissions row without a tx_id as a "result" record, in the order the
// rows were stored (received_at, then insertion), committing each row's tx_id and seq at once;
// stops quietly at the first chain failure and returns how many it anchored. Whole flushes are
// serialised by the module's flush lock and each row is written only while it is still pending,
// so two flushes at once anchor a row once. `c` must have no transaction open; a database error
// reaches the caller.
std::int64_t flush_pending(runtime::Context& ctx, sql::Db& c);

}  // namespace canvass::anchoring
