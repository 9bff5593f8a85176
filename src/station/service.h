// The autostart definition of the station: a launchd agent on macOS, a scheduled task on
// Windows, a systemd user unit everywhere else, chosen by the operating system's name.
#pragma once
#include <string>
#include <vector>

#include "station/station.h"

namespace canvass::station {

// What the service manager starts: the station executable and "run".
std::vector<std::string> run_cmd_list(const Folders& f);
std::string plist_text(const Folders& f);
std::string unit_text(const Folders& f);
// Each element in double quotes, joined by one space (the Windows task's command).
std::string task_command(const Folders& f);
// The run command as an operator types it: the elements joined by single spaces.
std::string run_cmd_text(const Folders& f);

// install, uninstall, or (anything else) status. `installing`: called by station install, whose
// settings, database and backup are already in place when the service manager refuses.
void service(const Station& s, const std::string& action, bool at_boot, bool installing = false);

enum class Restart {
    restarted,
    not_restarted,  // none installed, or the service manager refused
    no_autostart,   // this computer cannot start the station by itself (no systemd user session)
};
// Restarts an installed service so that it reads new settings.
Restart restart_service_outcome(const Station& s);
// True when a service was restarted.
bool restart_service(const Station& s);

}  // namespace canvass::station
