// Serving the station (station run), the probe that tells whether a station answers, and the
// daily background loop of the running station.
#pragma once
#include <memory>

#include "core/worker.h"
#include "station/station.h"

namespace canvass::station {

// True when GET http://127.0.0.1:<port>/manifest.json answers 200 within 4 seconds; never throws.
bool health(int port, double timeout_s = 4.0);

// One pass of the daily loop: the backup when the newest is more than 86400 seconds old (or
// there is none), the headquarters copy of a linked station on the same rule, then the update check when update.json's last check is more than 86400 seconds
// old (or there is none) unless NO_UPDATE_CHECK is set. Each job prints its own problem and never
// stops the loop.
void daily_pass(const Station& s);
// The daily loop on a worker: a first pass at once, then one every hour.
std::unique_ptr<core::Worker> daily_backup_loop(const Station& s);

// The whole number of a port text (0..65535); throws std::invalid_argument naming `what`.
int port_number(const std::string& text, const std::string& what);

// The listen address, plain port and HTTPS port that `run` would use.
struct RunPlan {
    std::string host;
    int port = 8080;
    int https_port = 8443;
};
// --port, PORT, station.json's port, 8080; --lan or station.json's lan picks 0.0.0.0.
// Throws std::invalid_argument when the port text is no whole number in 0..65535.
RunPlan plan_run(const Station& s, const std::optional<std::string>& port_option, bool lan_option);

}  // namespace canvass::station
