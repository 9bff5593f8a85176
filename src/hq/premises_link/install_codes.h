// Install codes: admins make, list and revoke them; whoever holds one downloads the station
// release and its install scripts from /dl/<code>/<file>, with the code's own download address
// written into the scripts.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "hq/premises_link/common.h"

namespace canvass::store::premises_link {

// "revoked", "expired", "used up" or "active", for a row and the present moment.
std::string _dl_status(const sql::PgRow& row, double now);
// The download address of a code: https:// and APP_HOST when it is set, else the request's own
// root when its scheme and host are plain (see _plain_root); nothing when neither serves.
std::optional<std::string> _dl_base(const web::Request& request, const std::string& code);
// The request's root ("http://host:port") when its scheme is http or https and its host a DNS
// name, an IPv4 address or a bracketed IPv6 literal, optionally with a port.
std::optional<std::string> _plain_root(const web::Request& request);
// {"mac_linux", "windows"}: the two install commands for a base address and a label.
Json _install_lines(const std::string& base, const std::string& label);
// STATION_RELEASES_DIR, else "station-release" in the program folder; read at each call.
std::filesystem::path _releases_dir(const PremisesState& state);
// The client address for the download brake: cut to 64 characters, "" when none.
std::string _dl_ip(const web::Request& request);

web::Response admin_dl_create(PremisesState& state, web::Request& request);
web::Response admin_dl_list(PremisesState& state, web::Request& request);
web::Response admin_dl_revoke(PremisesState& state, web::Request& request, const std::string& tid);
web::Response station_download(PremisesState& state, web::Request& request, const std::string& code,
                               const std::string& fname);

}  // namespace canvass::store::premises_link
