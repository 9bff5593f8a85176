/*
 * Stores what a knock carries besides its result: a log row, the voter's opt-out and the door
 * survey. The order matters: the log row is written for every record, a stale one stops there, and
 * the opt-out is saved before the survey is deleted or written. Nothing here commits, so these
 * writes become permanent with the caller's transaction.
 */
#include "campaign/extras.h"

#include <set>
#include <string>

#include "campaign/settings.h"
#include "campaign/survey.h"
#include "campaign/tables.h"
#include "core/json_text.h"

namespace canvass::campaign {
namespace {

using Json = nlohmann::json;

// A missing or null member becomes SQL NULL, a text stays text, and the rest is read as a whole
// number.
sql::Value member(const Json& survey, const char* name) {
    auto it = survey.find(name);
    if (it == survey.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->get<std::int64_t>();
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> _gps(const Json& rec) {
    if (!rec.is_object()) return std::nullopt;
    auto gps = rec.find("gps");
    if (gps == rec.end() || !gps->is_object()) return std::nullopt;
    auto m_it = gps->find("m");
    auto a_it = gps->find("a");
    if (m_it == gps->end()) return std::nullopt;
    const auto metres = _whole(*m_it);
    // A missing or null accuracy counts as 0, but one that is present and not whole makes the
    // entire reading invalid.
    const auto accuracy = (a_it == gps->end() || a_it->is_null()) ? std::optional<std::int64_t>(0) : _whole(*a_it);
    if (!metres || !accuracy) return std::nullopt;
    // The ends of both ranges are allowed: 200000 with accuracy 10000 is kept, while 200001 drops
    // distance and accuracy together.
    if (*metres < 0 || *metres > 200000 || *accuracy < 0 || *accuracy > 10000) return std::nullopt;
    return std::pair{*metres, *accuracy};
}

// The two layers differ: an empty outer value means there is no such walklist, an empty inner one
// that the walklist has no campaign.
std::optional<std::optional<std::int64_t>> _campaign_of_walklist(sql::Db& db, std::int64_t wl_id) {
    const auto row = db.one("SELECT campaign_id FROM walklists WHERE id=?", {wl_id});
    if (!row) return std::nullopt;
    return (*row)[0].opt_int();
}

void record_extras(const runtime::Context& ctx, sql::Db& db, const Json& rec, std::int64_t voter_id,
                   std::int64_t wl_id, std::int64_t cv_id, const std::string& result, const std::string& when,
                   const std::string& outcome) {
    const auto gps = _gps(rec);
    // Voter, walklist and time identify a knock, so a record sent twice adds one row and the
    // attempts counted by attach_surveys do not grow.
    db.execute(
        "INSERT INTO knock_log (voter_id, walklist_id, recorded_at, result, canvasser_id, gps_m, gps_acc)"
        " VALUES (?,?,?,?,?,?,?) ON CONFLICT(voter_id, walklist_id, recorded_at) DO NOTHING",
        {voter_id, wl_id, when, result, cv_id, gps ? sql::Value(gps->first) : sql::Value(),
         gps ? sql::Value(gps->second) : sql::Value()});
    // A stale record has been logged as a knock by now, but it must not overwrite the survey
    // already stored.
    if (outcome == "stale") return;

    const Json raw = rec.is_object() && rec.contains("survey") ? rec["survey"] : Json();
    // The campaign's issue list is read only for a survey that names issues.
    std::set<std::string> issue_keys;
    if (raw.is_object()) {
        if (auto it = raw.find("issues"); it != raw.end() && it->is_array()) {
            // An unknown walklist and one without a campaign are treated alike from here on: both
            // pass none.
            issue_keys = _issue_keys(db, _campaign_of_walklist(db, wl_id).value_or(std::nullopt));
        }
    }
    const Json survey = clean_survey(raw, issue_keys);
    const bool opted_out = survey.value("do_not_contact", 0) == 1;
    const std::string now = _now(ctx.clock());

    if (opted_out) {
        // On a repeated opt-out only the flag is set again, so the time and the canvasser of the
        // existing row stay. Nothing in this function clears the flag.
        db.execute(
            "INSERT INTO voter_flags (voter_id, do_not_contact, set_at, set_by) VALUES (?,1,?,?)"
            " ON CONFLICT(voter_id) DO UPDATE SET do_not_contact=1",
            {voter_id, now, "canvasser:" + std::to_string(cv_id)});
    }
    // A survey stands only while the latest result is a conversation with a voter who has not
    // opted out. A later knock with another result removes the survey of this walklist; other
    // walklists keep theirs.
    if (result != CONVERSATION || opted_out) {
        db.execute("DELETE FROM door_surveys WHERE voter_id=? AND walklist_id=?", {voter_id, wl_id});
        return;
    }
    // A conversation without any usable answer leaves an earlier survey as it was.
    if (survey.empty()) return;

    sql::Value result_tid;
    if (auto it = rec.find("result_tid"); it != rec.end() && it->is_string()) result_tid = it->get<std::string>();
    // No issues are stored as an empty JSON list, which attach_surveys can parse back.
    const Json issues = survey.contains("issues") ? survey["issues"] : Json::array();
    // The new survey replaces the answers as a whole. If the stored one has a phone and the new
    // one has none, the phone becomes NULL instead of being kept. Clearing both follow-up columns
    // makes the follow-up open again, while result_tid is not updated and stays as first inserted.
    db.execute(
        "INSERT INTO door_surveys (voter_id, walklist_id, result_tid, canvasser_id, support, turnout, registered,"
        " issues, language, callback, followup_due, volunteer, poster, host_event, consent_contact, phone,"
        " recorded_at, updated_at, followup_done_at, followup_done_by)"
        " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,NULL,NULL)"
        " ON CONFLICT(voter_id, walklist_id) DO UPDATE SET canvasser_id=excluded.canvasser_id,"
        " support=excluded.support, turnout=excluded.turnout, registered=excluded.registered,"
        " issues=excluded.issues, language=excluded.language, callback=excluded.callback,"
        " followup_due=excluded.followup_due, volunteer=excluded.volunteer, poster=excluded.poster,"
        " host_event=excluded.host_event, consent_contact=excluded.consent_contact, phone=excluded.phone,"
        " recorded_at=excluded.recorded_at, updated_at=excluded.updated_at, followup_done_at=NULL,"
        " followup_done_by=NULL",
        {voter_id, wl_id, result_tid, cv_id, member(survey, "support"), member(survey, "turnout"),
         member(survey, "registered"), core::py_dumps(issues), member(survey, "language"),
         member(survey, "callback"), member(survey, "followup_due"), member(survey, "volunteer"),
         member(survey, "poster"), member(survey, "host_event"), member(survey, "consent_contact"),
         member(survey, "phone"), when, now});
}

}  // namespace canvass::campaign
