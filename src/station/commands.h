// The sub-commands of the station program and what each is given from the command line. An
// option that was not typed is nothing; a number stays text for its command to convert.
#pragma once
#include <optional>
#include <string>

#include "station/station.h"

namespace canvass::station {

using Opt = std::optional<std::string>;

struct InstallArgs {
    Opt name, campaign, port;  // without --port: the earlier install's port, else 8080
    bool lan = false;
    Opt urnwell_url, sync_secret, device_id, tiles, admin_password;
    bool no_service = false, at_boot = false;
    Opt copy_backups_to, platform, officer, phone, station_code, officer_role;
    bool insecure = false;
};
struct ConnectArgs {
    std::string what;
    Opt code, platform, officer, phone, station_code, role;
    bool insecure = false;
};
struct RunArgs {
    Opt port;
    bool lan = false;
};
struct UpdateArgs {
    bool check = false, yes = false, rollback = false;
};
struct CardArgs {
    Opt address;
    bool open = false;
};

void cmd_install(const Station& s, const InstallArgs& a);
void cmd_run(const Station& s, const RunArgs& a);
void cmd_status(const Station& s);
void cmd_card(const Station& s, const CardArgs& a);
void cmd_service(const Station& s, const std::string& action, bool at_boot);
void cmd_admin_password(const Station& s, const std::optional<std::string>& user);
void cmd_version(const Station& s);
void cmd_backup(const Station& s, const Opt& copy_to);
// Joining headquarters, its daily copies and self-updates.
void cmd_connect(const Station& s, const ConnectArgs& a);
void cmd_copy(const Station& s);
void cmd_update(const Station& s, const UpdateArgs& a);

// Parses argv and runs the chosen command; returns the exit status (0, 1 after a fatal stop or
// an escaped error, 2 for a refused command line). Nothing is read or written before parsing.
int station_main(const Station& s, int argc, const char* const* argv);
// main's whole body: builds the Station for this executable and runs station_main.
int run_station_program(int argc, char** argv);

}  // namespace canvass::station
