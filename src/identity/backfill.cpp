#include "identity/backfill.h"

#include <algorithm>
#include <string>
#include <vector>
#include "identity/typed_id.h"

namespace canvass::identity {
namespace {

constexpr const char* kMissingKnockTime = "1970-01-01 00:00:00";

struct BackfillTarget {
    const char* table;
    const char* column;
    std::string (*maker)();
};

// Canvassers and walklists come before results, so a result queued for sync by its update
// trigger already finds its canvasser's identifier.
constexpr BackfillTarget kTargets[] = {
    {"campaigns", "campaign_id", new_campaign_id},     {"canvassers", "canvasser_tid", new_canvasser_id},
    {"walklists", "walklist_tid", new_walklist_id},    {"addresses", "address_tid", new_address_id},
    {"voters", "voter_tid", new_voter_id},             {"canvass_results", "result_tid", new_result_id},
    {"admins", "admin_tid", new_admin_id},
};

// Legacy knocks that already carry an identifier but no time, mended before anything relies on it.
void date_untimed_knocks(sql::Db& db) {
    db.execute("UPDATE canvass_results SET canvassed_at=? WHERE canvassed_at IS NULL AND result_tid IS NOT NULL "
               "AND result_tid <> ''",
               {kMissingKnockTime});
}

void fill(sql::Db& db, const BackfillTarget& t) {
    const std::string table = t.table, column = t.column;
    const auto cols = db.columns(table);
    if (std::find(cols.begin(), cols.end(), column) == cols.end()) {
        db.execute("ALTER TABLE " + table + " ADD COLUMN " + column + " TEXT");
    }
    if (table == "canvass_results") date_untimed_knocks(db);
    // An empty text would otherwise stay, and every such row would share one sync key.
    std::vector<std::int64_t> ids;
    for (const auto& row : db.query("SELECT id FROM " + table + " WHERE " + column + " IS NULL OR " + column + " = ''")) {
        ids.push_back(row[0].as_int());
    }
    std::string update = "UPDATE " + table + " SET " + column + "=?";
    if (table == "canvass_results") {
        // The outbox trigger this UPDATE fires needs the knock's time: a legacy row without
        // one gets the epoch here, in the same UPDATE, so it is queued once and never counts
        // as later than a real knock.
        update += ", canvassed_at=COALESCE(canvassed_at, '" + std::string(kMissingKnockTime) + "')";
    }
    update += " WHERE id=?";
    for (auto id : ids) db.execute(update, {t.maker(), id});
}

}  // namespace

void ensure_typed_ids(sql::Db& db) {
    const bool own_transaction = !db.in_transaction();
    // Taking the write lock up front keeps another process from slipping in between the reads
    // and the writes, and makes the column additions part of the one transaction.
    if (own_transaction) db.begin_immediate();
    try {
        for (const auto& t : kTargets) fill(db, t);
        if (own_transaction) db.commit();
    } catch (...) {
        if (own_transaction) db.rollback();
        throw;
    }
}

}  // namespace canvass::identity
