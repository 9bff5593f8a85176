// Station database addresses a person pastes (checked before they are stored), the making of
// the back end an address calls for, and the probe that tries a database once, uncached.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/stations/station_db.h"

namespace canvass::store {

// A pasted address that may not be stored; the message is written for the person.
struct InvalidStationUrl : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Accepts libsql, https or wss addresses whose host is under TURSO_DB_DOMAIN or listed in
// TURSO_ALLOWED_HOSTS (read at every call); answers the scheme in lower case, "://" and the
// authority as written.
std::string validate_turso_url(const std::string& raw);
// The host rule of validate_turso_url alone: a lower-case host under TURSO_DB_DOMAIN or listed
// in TURSO_ALLOWED_HOSTS.
bool turso_host_allowed(const std::string& host);

using OnTimeout = std::function<void()>;

// "file:" addresses get the local back end (their folders made first); others the remote one,
// waiting at most `read_timeout_s` for a reply (by default the setting TURSO_TIMEOUT_MS as it is
// now: the station cache passes the value its application read at start).
std::unique_ptr<StationBackend> make_station_backend(const std::string& url, const std::optional<std::string>& token,
                                                     OnTimeout on_timeout, std::optional<double> read_timeout_s = {});

// Reaches the database, runs "SELECT 1", refuses a database of a newer schema generation
// untouched, migrates it, and closes the back end in every case. Errors pass on unchanged.
void probe(const std::string& url, const std::optional<std::string>& token);

}  // namespace canvass::store
