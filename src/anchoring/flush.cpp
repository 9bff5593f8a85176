/*
 * Sends stored submissions to the chain one by one and writes the returned tx_id and seq back to
 * their rows. The pending rows are read once, under the flush lock, so submissions stored later
 * wait for another call.
 */
#include "anchoring/flush.h"

#include <exception>

#include "anchoring/anchoring.h"
#include "core/log.h"

namespace canvass::anchoring {

std::int64_t flush_pending(runtime::Context& ctx, sql::Db& c) {
    const auto& state = ctx.state<Anchoring>();
    std::lock_guard lock(state.flush_mutex());
    const auto rows = c.query(
        "SELECT client_id, election_id, station_id, result_hash, submission_hash, key_id, signature "
        "FROM anchor_submissions WHERE tx_id IS NULL ORDER BY received_at, rowid");
    std::int64_t anchored = 0;
    for (const auto& row : rows) {
        Transaction tx;
        try {
            const Json payload = {{"election_id", row["election_id"].as_int()},
                                  {"station_id", row["station_id"].as_int()},
                                  {"result_hash", row["result_hash"].as_text()},
                                  {"submission_hash", row["submission_hash"].as_text()},
                                  {"key_id", row["key_id"].as_int()},
                                  {"signature", row["signature"].as_text()},
                                  {"client_id", row["client_id"].as_text()}};
            tx = state.get_chain()->anchor("result", payload);
        } catch (const std::exception& e) {
            ctx.log_every().warning("anchoring-flush",
                                    std::string("The chain did not take a submission; it waits for the next flush: ") +
                                        e.what());
            // Stopping instead of skipping keeps the order: a later submission is not anchored
            // ahead of the one that failed.
            break;
        }
        const auto changed = c.execute("UPDATE anchor_submissions SET tx_id=?, seq=? WHERE client_id=? AND tx_id IS NULL",
                                       {tx.tx_id, tx.seq, row["client_id"].as_text()});
        c.commit();
        // Zero changed rows means the row got its tx_id elsewhere or is gone, so it is left out of
        // this call's count.
        if (changed.rowcount == 1) ++anchored;
    }
    return anchored;
}

}  // namespace canvass::anchoring
