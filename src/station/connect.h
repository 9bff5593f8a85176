// Joining headquarters from the station: the join request, its state, the one-time code that
// turns it into this computer's key, and forgetting the link again.
#pragma once
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

#include "station/station.h"

namespace canvass::station {

// The six settings that point the outbox and volunteer applications at headquarters, in the
// order they are written and removed.
inline constexpr const char* LINK_KEYS[] = {"URNWELL_URL",        "URNWELL_SYNC_SECRET", "SYNC_PATH",
                                            "DOORSTEAD_DEVICE_ID", "APPROVAL_AUTHORITY", "APPLICATIONS_PATH"};

// The headquarters address trimmed of blanks and trailing "/"; stops the command when it is not
// https (plain http only on loopback or with `insecure`) or names no host.
std::string check_platform(const Station& s, const std::optional<std::string>& address, bool insecure = false);
// Sends the join request and writes pending-link.json; prints the next steps.
void connect_request(const Station& s, const std::optional<std::string>& address, const std::string& officer,
                     const std::string& phone, const std::string& station_code, const std::string& role = "",
                     bool insecure = false);
void connect_status(const Station& s);
void connect_code(const Station& s, const std::optional<std::string>& code);
// Renames the lowest campaign to headquarters' name unless one already carries it in any case;
// gives the name adopted, or "" when none was (no name, no database, no campaign, a database error).
std::string adopt_campaign_name(const Station& s, const std::string& name);
void connect_forget(const Station& s);

// What is wrong with a link answer that this computer cannot use, or nothing when it is sound:
// `computer_tid` a computer identifier, `computer_key` that identifier, "." and a URL-safe
// secret, `station` with text `code` and `name`, `campaign`, `app_url` and `station_url` texts
// or null.
std::optional<std::string> link_answer_problem(const nlohmann::ordered_json& answer);

}  // namespace canvass::station
