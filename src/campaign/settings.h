// Campaign settings: the candidate, the dates, the issue list, the goals and the door-step
// scripts of one campaign, every missing value filled from the built-in defaults, and the two
// routes that read and save them.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/context.h"
#include "sql/db.h"
#include "web/http.h"

namespace canvass::campaign {

inline constexpr const char* DEFAULT_ELECTION_DATE = "2027-08-10";
inline constexpr const char* DEFAULT_PERIOD[] = {"2027-05-29", "2027-08-07"};

inline constexpr const char* CONSENT_TEXT =
    "May we keep your answers and, if you gave one, your phone number, so the campaign can follow up? You can ask "
    "us to delete them at any time.";

inline constexpr const char* DEFAULT_SCRIPT_EN =
    "Greet them and say your name and who you are with.\n"
    "Ask if it is a good time. If not, offer to come back, and thank them.\n"
    "Listen first: ask what matters most to them, and let them finish.\n"
    "Say briefly why you are here and what the candidate would do about what they raised.\n"
    "Ask the questions on the form. They may skip any of them.\n"
    "Do not argue, pressure, promise jobs, money or favours, or talk about violence or other people's tribes.\n"
    "If they say no or ask not to be contacted again, thank them and mark it. Respect it.\n"
    "Thank them, whatever they said.";

inline constexpr const char* DEFAULT_SCRIPT_SW =
    "Wasalimie na useme jina lako na unatoka wapi.\n"
    "Uliza kama ni wakati mzuri. Kama sio, omba kurudi baadaye, na uwashukuru.\n"
    "Sikiliza kwanza: uliza ni nini muhimu zaidi kwao, na uwaache wamalize.\n"
    "Eleza kwa ufupi kwa nini umekuja na mgombea angefanya nini kuhusu waliyoyataja.\n"
    "Uliza maswali yaliyo kwenye fomu. Wanaweza kuruka lolote.\n"
    "Usibishane, usishinikize, usiahidi kazi, pesa au upendeleo, wala usizungumzie vurugu au makabila ya wengine.\n"
    "Wakisema hapana au wakiomba wasiwasiliwe tena, washukuru na uweke alama. Waheshimu.\n"
    "Washukuru, bila kujali walichosema.";

// The campaign settings map: the stored row of the campaign (none read for null or 0) with every
// missing value taken from the defaults, plus the fixed survey vocabulary and the re-knock rule.
nlohmann::json _settings(sql::Db& db, std::optional<std::int64_t> campaign_id);

// The issue keys the campaign's door surveys may name. Stored elements that are not objects with
// a text `key` are skipped, so damaged settings never fail a knock.
std::set<std::string> _issue_keys(sql::Db& db, std::optional<std::int64_t> campaign_id);

// GET /api/campaign/config and PUT /api/campaign/config.
web::Response get_config(runtime::Context& ctx, web::Request& request);
web::Response put_config(runtime::Context& ctx, web::Request& request);

}  // namespace canvass::campaign
