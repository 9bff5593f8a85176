// Feeds arbitrary answers of the voting system to the bridge's readers: a poll list, its
// summaries, a poll detail (times, candidates written into a candidate table, public key,
// tally). Input: one byte choosing the status (200, 201, 302, 400, 401, 404, 500), then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sql/db.h"
#include "voting/answers.h"

using namespace canvass::voting;

namespace {

canvass::sql::Db& scratch() {
    static canvass::sql::Db db = [] {
        auto d = canvass::sql::Db::open(":memory:", canvass::sql::OpenOptions{.foreign_keys = false});
        d.execute_script(
            "CREATE TABLE candidate (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
            "ord INTEGER NOT NULL DEFAULT 0, poll INTEGER NOT NULL, question_type TEXT NOT NULL DEFAULT 'choice', "
            "required INTEGER NOT NULL DEFAULT 1, options TEXT NOT NULL DEFAULT '[]', urnwell_cand_id INTEGER)");
        return d;
    }();
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const long kStatus[] = {200, 201, 302, 400, 401, 404, 500};
    const long status = kStatus[data[0] % (sizeof kStatus / sizeof *kStatus)];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    const UrnwellAnswer answer = answer_of(status, body);
    if (answer.ok != (status < 400)) __builtin_trap();
    std::vector<Json> summaries;
    std::vector<std::string> errors;
    collect_summaries(answer, "/get-active-polls", summaries, errors);
    if (summaries.empty() == errors.empty() && !(answer.ok && errors.empty())) __builtin_trap();

    auto& db = scratch();
    db.begin();
    for (const auto& s : summaries) {
        auto poll = read_summary(s);
        if (!poll) continue;
        read_detail(*poll, answer);
        (void)poll_path(poll->id);
        // Whatever the detail holds is written as values the table takes, or refused by it.
        try {
            insert_sync_candidates(db, 1, poll->candidates);
        } catch (const canvass::sql::Error&) {
        }
    }
    db.rollback();

    // The answers the routes give are written out whole.
    const auto key = pubkey_answer(answer, 1);
    if (key.status != 200 && key.status != 409 && key.status != 502) __builtin_trap();
    (void)canvass::web::json_answer_text(Json{{"tally", tally_of(answer)}, {"detail", answer.value()}, {"text", answer.text()}});
    return 0;
}
