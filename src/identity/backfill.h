// Back-fill of typed identifiers in canvassing.db: adds any missing typed-identifier column to
// the base tables and gives every row without an identifier a new one.
#pragma once
#include "sql/db.h"

namespace canvass::identity {

// Runs on the start-up's own connection, as the last step of bringing the file up to date.
// Atomic: the added columns and every filled identifier commit together or not at all, and a
// failure (a missing table, a locked file) is passed on unchanged after rolling back.
// A row holding an empty text counts as having no identifier.
void ensure_typed_ids(sql::Db& db);

}  // namespace canvass::identity
