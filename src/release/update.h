// The update check: the station's update address, the HTTP GET every release request makes,
// fetching and checking the signed manifest, and the record of the last check (update.json).
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/http_client.h"

namespace canvass::release {

inline constexpr long MAX_UPDATE_REDIRECTS = 5;

// How release requests are made. The defaults are the station's; tests trust their own authority.
struct GetOptions {
    double timeout = 20;    // seconds to connect, and the longest wait without data
    std::string ca_file;    // empty: the system's trust store
};

// GET `url` with the User-Agent "tallyvox-station/<installed version of app>", following at most
// five redirects (http and https only), and hands the body to `on_body` piece by piece (false
// stops the transfer). Throws core::HttpClientError when the call fails and std::runtime_error
// when the final status is not 2xx (no body piece is handed on then).
core::HttpResponse _get(const std::string& url, const std::filesystem::path& app,
                        const std::function<bool(std::string_view)>& on_body, const GetOptions& options = {});

// The data folder: PREMISES_DIR when set and not empty, else app/premises-data.
std::filesystem::path data_folder(const std::filesystem::path& app);
// UPDATE_URL when set and not empty (unchanged), else the trimmed text of update.url in the data
// folder; "" when there is none. Never throws.
std::string update_url(const std::filesystem::path& app);
// The same with the data folder given (the station program's own, fixed at its start).
std::string update_url_in(const std::filesystem::path& data_dir);

// `file` of a manifest resolved against the manifest's address (RFC 3986): it takes the place of
// the last path segment, and the query and fragment go.
std::string resolve_beside(const std::string& base, const std::string& file);

// Reads a manifest's bytes (at most the first 100000): UTF-8, then JSON. Throws
// std::runtime_error with the decoder's or the JSON reader's words.
nlohmann::json parse_manifest_bytes(std::string_view bytes);

// The manifest at `url` (the station's own address when empty), checked against the release key
// of `app`, with `_url` set to its archive's address. Throws std::runtime_error with a sentence
// for the operator: no address, not signed, or the client's or reader's error.
nlohmann::json fetch_manifest(const std::string& url, const std::filesystem::path& app,
                              const GetOptions& options = {});

// One update check: {checked, current, available, latest, notes, size} or {checked, current,
// available, error}, in that order. With a data folder the record is also written to its
// update.json (one line, ASCII escapes, no final line feed; a write failure is ignored). Never
// throws.
nlohmann::ordered_json check(const std::filesystem::path& app, const std::filesystem::path& data_dir = {},
                             const std::string& url = "", const core::Clock& clock = core::system_clock(),
                             const GetOptions& options = {});

}  // namespace canvass::release
