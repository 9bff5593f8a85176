/*
 * Works out at start what the field sync keeps for its whole run, and supplies its connections and
 * time texts. load_sync reads the settings and hands them to the FieldSync constructor, which
 * derives the device id and the printable address from them once. Those values then stay fixed,
 * while get_db opens a connection at each call. The time functions bring stored values of
 * differing types into one text form.
 */
#include "fieldsync/sync.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "core/url.h"
#include "runtime/local_db.h"

namespace canvass::fieldsync {
namespace {

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// 0 would mean never send, spin, or wait forever in the HTTP client: refused like a word.
std::int64_t positive_setting(const char* name, std::int64_t def) {
    return core::setting_int_strict(name, def, 1, std::numeric_limits<std::int64_t>::max());
}

// "aa:bb:cc:dd:ee:ff" as 12 lower-case hex digits, or empty when it is not one or all zero.
std::string mac_hex(std::string text) {
    text = core::trim(text);
    // 17 characters are 12 digits and 5 colons. The colons must stand at 2, 5, 8, 11 and 14, the
    // indexes that leave 2 when divided by 3; "AA:0B:" at the start becomes "aa0b".
    if (text.size() != 17) return "";
    std::string hex;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i % 3 == 2) {
            if (c != ':') return "";
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex == "000000000000" ? "" : hex;
}

// The first interface by name (loopback aside) with a real hardware address, so every start
// of this computer picks the same one.
std::string hardware_address() {
    // With an error code passed, a directory that cannot be opened gives an empty loop and not an
    // exception, and the caller falls back to a random id.
    std::error_code ec;
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
        if (entry.path().filename() != "lo") names.push_back(entry.path());
    }
    // directory_iterator promises no order, so the sort is what makes the choice repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& dir : names) {
        std::ifstream in(dir / "address");
        std::string line;
        if (in && std::getline(in, line)) {
            // An interface whose address is unreadable, all zero or of another form is passed over
            // and the next one tried.
            if (auto hex = mac_hex(line); !hex.empty()) return hex;
        }
    }
    return "";
}

// The setting wins and is used as written, without the "device_" prefix. The random id of the last
// resort is not stored here, so it changes with each start; a computer without a usable interface
// needs the setting to keep one identity.
std::string derive_device_id(const SyncSettings& s) {
    if (!s.DEVICE_ID.empty()) return s.DEVICE_ID;
    auto hex = hardware_address();
    if (hex.empty()) {
        std::string bytes = core::random_bytes(6);
        bytes[0] = static_cast<char>(static_cast<unsigned char>(bytes[0]) | 0x01);  // multicast: not a real card
        hex = core::hex_encode(bytes);
    }
    return "device_" + hex;
}

// The address with any "user:password@" of its authority removed.
std::string without_userinfo(const std::string& url) {
    const auto parts = core::split_url(url);
    if (!parts || !parts->has_authority || parts->userinfo.empty()) return url;
    // The extra 1 skips the "@": with userinfo "u:p", three characters long, an authority of
    // "u:p@host:8080" is cut from index 4 and leaves "host:8080".
    return parts->scheme + "://" + parts->authority.substr(parts->userinfo.size() + 1) + parts->rest;
}

}  // namespace

SyncSettings read_sync_settings() {
    // The two backoff values are not read from the environment and keep the struct's defaults of 5
    // and 1800 seconds.
    SyncSettings s;
    s.URNWELL_URL = core::urnwell_url_setting();
    s.SYNC_SECRET = core::setting_text("URNWELL_SYNC_SECRET", "");
    s.SYNC_PATH = strip_trailing_slashes(core::setting_text("SYNC_PATH", kDefaultSyncPath));
    s.DEVICE_ID = core::setting_text("DOORSTEAD_DEVICE_ID", "");
    s.BATCH_SIZE = positive_setting("SYNC_BATCH_SIZE", 200);
    s.POLL_SECONDS = positive_setting("SYNC_POLL_SECONDS", 30);
    s.HTTP_TIMEOUT = positive_setting("SYNC_HTTP_TIMEOUT", 20);
    return s;
}

std::string receiver_url(const SyncSettings& s, std::string_view suffix) {
    return strip_trailing_slashes(s.URNWELL_URL) + s.SYNC_PATH + std::string(suffix);
}

// Members are initialised in the order the class declares them, whatever the order here. clock_
// must stay declared before log_every_, and settings_ before device_id_ and public_url_, which
// read it.
FieldSync::FieldSync(const runtime::Context& ctx, SyncSettings settings)
    : clock_(&ctx.clock()),
      db_path_(ctx.db_path()),
      settings_(std::move(settings)),
      device_id_(derive_device_id(settings_)),
      public_url_(without_userinfo(settings_.URNWELL_URL)),
      log_every_(*clock_) {}

FieldSync& load_sync(runtime::Context& ctx) { return ctx.emplace_state<FieldSync>(ctx, read_sync_settings()); }

sql::Db get_db(const FieldSync& fs) { return runtime::get_worker_db(fs.db_path()); }

std::string _now(const core::Clock& clock) { return core::format_utc_z(static_cast<double>(clock.now_seconds())); }

namespace {
std::string iso_text(std::string_view value, const core::Clock& clock) {
    std::string text = core::trim(value);
    if (value.empty()) return _now(clock);
    if (const auto t = text.find('T'); t != std::string::npos) {
        // An offset west of UTC is a "-" after the date (a phone's time kept as it was sent).
        const bool zoned = text.back() == 'Z' || text.find('+') != std::string::npos ||
                           text.find('-', t) != std::string::npos;
        return zoned ? text : text + "Z";
    }
    std::replace(text.begin(), text.end(), ' ', 'T');
    return text + "Z";
}
}  // namespace

std::string _iso(const sql::Value& value, const core::Clock& clock) {
    if (value.is_null()) return _now(clock);
    if (value.is_int()) return iso_text(std::to_string(value.as_int()), clock);
    // The JSON form is the short one, 0.5, where std::to_string would give 0.500000.
    if (value.is_real()) return iso_text(nlohmann::json(value.as_double()).dump(), clock);
    if (value.is_blob()) return iso_text(value.as_blob().bytes, clock);
    return iso_text(value.as_text(), clock);
}

}  // namespace canvass::fieldsync
