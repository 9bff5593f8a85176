// station install: settings, database, first backup, autostart, in four numbered steps.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "station/station.h"

namespace canvass::station {

// "http://" or "https://" followed by at least one character that is neither white space nor "/".
bool valid_url(const std::optional<std::string>& url);
// Why a headquarters address cannot be used, or nothing: plain http is accepted only for this
// computer itself (localhost, 127.0.0.0/8, [::1]) or when the operator said --insecure.
std::optional<std::string> plain_http_refusal(const std::string& url, bool insecure);
// "device_" + the ASCII letters and digits of the name, cut to 24, lower-cased.
std::string device_id_for(const std::string& station_name);
// Probes up to `tries` times, pausing after each failed probe; true at the first answer.
bool wait_for_app(const std::function<bool()>& probe, const std::function<void()>& pause, int tries = 30);

}  // namespace canvass::station
