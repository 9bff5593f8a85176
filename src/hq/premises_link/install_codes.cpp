/*
 * Issues short-lived download codes to admins and serves release files to whoever presents one.
 * Creating a code stores its hash, prefix, expiry and download limit in premises_install_codes and
 * returns the code with ready-made install lines. Listing and revoking work on the same rows, and
 * _dl_status works out for both the list and the download route what a row currently allows. A
 * download passes the address throttle, the shape checks, the row lookup and the opening of the
 * file before the row is updated. Each handler calls ready before it touches the table, and the
 * admin ones check the role before that.
 */
#include "hq/premises_link/install_codes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "runtime/context.h"
#include "platform/database/platform_db.h"
#include "hq/premises_link/join.h"

namespace canvass::store::premises_link {

namespace {

// The hash of the code is left out, so the list can identify a code by its prefix but not reveal
// it. A time column added here must also go into LIST_TIMES to be read in UTC and written as ISO
// text.
const std::vector<std::string> LIST_COLS = {"code_tid",  "prefix",        "label",     "station_code",
                                            "created_at", "expires_at",   "max_downloads", "downloads",
                                            "last_used_at", "last_ip",     "status",    "revoked_at"};
const std::vector<std::string> LIST_TIMES = {"created_at", "expires_at", "last_used_at", "revoked_at"};

constexpr std::string_view NOT_FOUND = "Not found";

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The label is placed inside double quotes in two shell commands by _install_lines. The characters
// allowed here include no quote, dollar sign, backquote or backslash, so it stays one argument
// there; widening the set would break that.
bool label_ok(std::string_view label) {
    if (label.size() < 2 || label.size() > 60 || !ascii_alnum(label[0])) return false;
    return std::all_of(label.begin() + 1, label.end(),
                       [](char c) { return ascii_alnum(c) || c == ' ' || c == '.' || c == '_' || c == '-'; });
}

// Wider than what admin_dl_create makes (24 letters and digits), but enough to turn away malformed
// text before it is hashed and looked up.
bool code_shape(std::string_view code) {
    return code.size() >= 16 && code.size() <= 64 &&
           std::all_of(code.begin(), code.end(), [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
}

// One label of a DNS name: letters, digits and inner hyphens, 1 to 63 characters.
bool dns_label(std::string_view l) {
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
    return std::all_of(l.begin(), l.end(), [](char c) { return ascii_alnum(c) || c == '-'; });
}

// Walks the name label by label. An empty label fails, so "a..b" and a name with a closing dot
// such as "example.org." are both refused.
bool dns_name(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = h.find('.', start);
        if (!dns_label(h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool port_ok(std::string_view p) {
    // The limit of five digits comes before std::stoi, so the number is at most 99999 and the
    // conversion cannot overflow or meet a sign or blank.
    if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::stoi(std::string(p)) <= 65535;
}

// host, host:port, [v6] or [v6]:port, each part plain.
bool plain_host(std::string_view h) {
    if (!h.empty() && h.front() == '[') {
        const auto close = h.find(']');
        if (close == std::string_view::npos) return false;
        const std::string inner(h.substr(1, close - 1));
        // Only the characters of an address, so that the C reader sees all of it (a NUL byte
        // would end its text early and let the rest through).
        const bool address_chars = std::all_of(inner.begin(), inner.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        });
        in6_addr addr{};
        if (inner.empty() || !address_chars || inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return false;
        // After the bracket only nothing or a colon and port may follow: "[::1]:8080" leaves
        // ":8080" and passes, "[::1]x" leaves "x" and fails.
        const auto rest = h.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && port_ok(rest.substr(1)));
    }
    // The split is at the first colon, so an IPv6 address without brackets fails: "::1" gives an
    // empty name. "example.org:8080" splits into a valid name and port.
    const auto colon = h.find(':');
    if (colon == std::string_view::npos) return dns_name(h);
    return dns_name(h.substr(0, colon)) && port_ok(h.substr(colon + 1));
}

web::Response plain(int status, std::string_view body) {
    web::Response r = web::Response::text(status, std::string(body));
    r.headers.set("Cache-Control", "no-store");
    return r;
}

// An open regular file and its size.
struct Opened {
    std::shared_ptr<const web::OpenFile> file;
    std::uint64_t size = 0;
};

std::optional<Opened> open_regular(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The descriptor is handed to its shared holder before the checks, so the early return below
    // needs no close of its own, and the same open file can later be passed on to the response.
    auto owner = std::make_shared<const web::OpenFile>(fd);
    struct stat st {};
    // A directory can also be opened for reading, so the kind of file is checked on the open
    // descriptor, which also gives the size of exactly the file that will be sent.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Opened{std::move(owner), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::string> read_all(int fd, std::uint64_t size) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        // Reads at explicit offsets, so the descriptor's own position is not moved. A short read
        // continues from where it stopped; a file that has shrunk ends the loop and the result is
        // cut to what was read.
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

void replace_all(std::string& text, std::string_view what, const std::string& with) {
    // The search resumes after the inserted text, so a replacement that itself contains the
    // searched text cannot loop forever.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

void served_headers(web::Response& r) {
    r.headers.set("Cache-Control", "no-store");
    r.headers.set("X-Robots-Tag", "noindex, nofollow");
    r.headers.set("X-Content-Type-Options", "nosniff");
}

}  // namespace

// The order decides which state wins: a revoked code stays "revoked" even when it has also
// expired. A code expires at the exact second of expires_at, one without an expiry does not
// expire, and 5 downloads of 5 is "used up".
std::string _dl_status(const sql::PgRow& row, double now) {
    if (_text(row, "status") == "revoked") return "revoked";
    const auto& expires = row["expires_epoch"];
    if (expires.is_number() && expires.get<double>() <= now) return "expired";
    if (row["downloads"].get<std::int64_t>() >= row["max_downloads"].get<std::int64_t>()) return "used up";
    return "active";
}

std::optional<std::string> _plain_root(const web::Request& request) {
    if (request.scheme != "http" && request.scheme != "https") return std::nullopt;
    std::string host = request.host;
    // Without a host in the request, the address it arrived on stands in. An IPv6 address needs
    // brackets before the port is added: "::1" and 8080 become "[::1]:8080".
    if (host.empty() && !request.local_addr.empty() && request.local_port > 0)
        host = (request.local_addr.find(':') != std::string::npos && request.local_addr.front() != '['
                    ? "[" + request.local_addr + "]"
                    : request.local_addr) +
               ":" + std::to_string(request.local_port);
    // The host comes from the request and ends up in commands and scripts that are run in a shell,
    // so only a plain name or address with an optional port gets through.
    if (!plain_host(host)) return std::nullopt;
    return request.scheme + "://" + host;
}

// A configured host takes precedence and always gives https; the request's own scheme and host are
// used only when none is set.
std::optional<std::string> _dl_base(const web::Request& request, const std::string& code) {
    const std::string app_host = _app_host();
    if (!app_host.empty()) return "https://" + app_host + "/dl/" + code;
    auto root = _plain_root(request);
    if (!root) return std::nullopt;
    return *root + "/dl/" + code;
}

Json _install_lines(const std::string& base, const std::string& label) {
    return Json{{"mac_linux", "curl -fsSL " + base + "/install.sh | sh -s -- --name \"" + label + "\""},
                {"windows", "& ([scriptblock]::Create((irm " + base + "/install.ps1))) -Name \"" + label + "\""}};
}

std::filesystem::path _releases_dir(const PremisesState& state) {
    const std::string set = core::setting_text("STATION_RELEASES_DIR");
    if (!set.empty()) return set;
    return state.ctx.program_dir() / "station-release";
}

// This one text both keys the failure table and is stored as last_ip, which limits either to 64
// code points.
std::string _dl_ip(const web::Request& request) { return core::cut_code_points(request.remote_addr, 64); }

web::Response admin_dl_create(PremisesState& state, web::Request& request) {
    field::_need(request, {"admin"});
    ready(state);
    const Json body = _body(request);
    auto member = [&](const char* key) { return body.contains(key) ? body[key] : Json(nullptr); };
    const std::string label = _clean(member("label"), 60);
    if (!label_ok(label))
        throw Deny("Give the code a name: the polling station it is for (letters, numbers, spaces).", 400);
    const std::string station_code = _clean(member("station_code"), 40);
    auto count = [&](const char* key, std::int64_t def, std::int64_t lo, std::int64_t hi) {
        const Json v = member(key);
        // A missing or false value, including the number 0, takes the default rather than the
        // lower bound: days 0 gives 7, while -3 gives 1 and 45 gives 30.
        if (!core::truthy(v)) return def;
        auto n = _whole(v);
        if (!n) throw Deny("Days and downloads must be numbers.", 400);
        return std::clamp(*n, lo, hi);
    };
    const std::int64_t days = count("days", 7, 1, 30);
    const std::int64_t max_downloads = count("max_downloads", 5, 1, 20);

    const std::string code = core::random_choice(_ALPHA, 24);
    // Worked out before the insert, so a refusal for an unusable host leaves no row behind for a
    // code nobody was shown.
    const auto base = _dl_base(request, code);
    if (!base) throw Deny("Set APP_HOST to headquarters' public host name, then make the code again.", 400);
    const double expires = state.clock().now() + static_cast<double>(days) * 86400.0;
    const std::string code_tid = _tid("icode");
    // Only the hash and the first four characters are stored, so the response below is the one
    // chance to see the code. The "dl:" before hashing must match the lookup in station_download,
    // or no code would be found.
    state.platform().q(
        "INSERT INTO premises_install_codes (code_tid, code_hash, prefix, label, station_code, created_by, "
        "expires_at, max_downloads) VALUES ($1, $2, $3, $4, $5, $6, to_timestamp($7), $8)",
        {code_tid, _sha("dl:" + code), code.substr(0, 4), label, station_code, _admin_tid(request), expires,
         max_downloads});
    return web::Response::json(200, Json{{"ok", true},
                                         {"code_tid", code_tid},
                                         {"code", code},
                                         {"label", label},
                                         {"expires_at", _iso(expires)},
                                         {"max_downloads", max_downloads},
                                         {"lines", _install_lines(*base, label)}});
}

web::Response admin_dl_list(PremisesState& state, web::Request& request) {
    field::_need(request, {"admin"});
    ready(state);
    // expires_epoch is read as a number for _dl_status to compare with the clock, and is dropped
    // from each item before it is sent.
    const auto rows = state.platform().q("SELECT " + _cols(LIST_COLS, LIST_TIMES) +
                                         ", extract(epoch FROM expires_at)::float8 AS expires_epoch "
                                         "FROM premises_install_codes ORDER BY created_at DESC LIMIT 200");
    const double now = state.clock().now();
    Json out = Json::array();
    for (const auto& r : rows) {
        Json item = _row(r, LIST_TIMES);
        item["state"] = _dl_status(r, now);
        item.erase("expires_epoch");
        out.push_back(std::move(item));
    }
    return web::Response::json(200, out);
}

web::Response admin_dl_revoke(PremisesState& state, web::Request& request, const std::string& tid) {
    field::_need(request, {"admin"});
    ready(state);
    if (!_SAFE_ID(tid)) throw Deny("Unknown code", 404);
    // The status condition makes a second revocation match no row, which keeps the first time and
    // admin. Expiry is not written to status here, so an expired code can still be revoked.
    auto row = state.platform().q1(
        "UPDATE premises_install_codes SET status = 'revoked', revoked_at = now(), revoked_by = $2 "
        "WHERE code_tid = $1 AND status = 'active' RETURNING code_tid",
        {tid, _admin_tid(request)});
    if (!row) throw Deny("Unknown or already revoked", 404);
    return web::Response::json(200, Json{{"ok", true}});
}

web::Response station_download(PremisesState& state, web::Request& request, const std::string& code,
                               const std::string& fname) {
    ready(state);
    const std::string ip = _dl_ip(request);
    const double now = state.clock().now();
    // Checked before any lookup, so an address with 30 failures in the last 600 seconds costs no
    // query for the code. The Retry-After value equals that window.
    if (state._DL_FAILS.count(ip, now, DL_WINDOW) >= DL_MAX_FAILS) {
        web::Response r = web::Response::text(429, "Too many tries. Wait a few minutes.");
        r.headers.set("Retry-After", "600");
        return r;
    }
    // Every failure looks alike from outside and counts against the address.
    auto fail = [&] {
        state._DL_FAILS.record(ip, now, DL_WINDOW);
        return plain(404, NOT_FOUND);
    };
    if (!code_shape(code) || !_DL_FILE(fname)) return fail();
    auto row = state.platform().q1(
        "SELECT code_tid, status, downloads, max_downloads, extract(epoch FROM expires_at)::float8 AS expires_epoch "
        "FROM premises_install_codes WHERE code_hash = $1",
        {_sha("dl:" + code)});
    if (!row) return fail();
    const std::string status = _dl_status(*row, now);
    // A "used up" code goes on: scripts and JSON files are still served, and the updates below
    // refuse the archive by comparing the counts themselves.
    if (status == "revoked" || status == "expired") return fail();

    // The file is opened before anything is counted, so a release missing from the folder does not
    // use up a download.
    const auto path = core::safe_join(_releases_dir(state), fname);
    auto opened = path ? open_regular(*path) : std::nullopt;
    if (!opened) return plain(404, NOT_FOUND);  // missing from the releases folder: not counted

    const bool script = core::ends_with(fname, ".sh") || core::ends_with(fname, ".ps1");
    std::optional<std::string> base;
    if (script) {
        base = _dl_base(request, code);
        if (!base) {
            state.ctx.log_every().warning("premises-download-host",
                                          "[premises] an install script was asked for through a host name that cannot "
                                          "be written into it; set APP_HOST to headquarters' public host name");
            return plain(404, NOT_FOUND);
        }
    }

    const std::string code_tid = _text(*row, "code_tid");
    if (core::ends_with(fname, ".zip") && request.method == "HEAD") {
        // A HEAD request is sent no archive: it is answered as the download would be, and uses
        // none of the code's downloads.
        auto open = state.platform().q1(
            "UPDATE premises_install_codes SET last_used_at = now(), last_ip = $2 "
            "WHERE code_tid = $1 AND downloads < max_downloads RETURNING code_tid",
            {code_tid, ip});
        if (!open) return fail();
    } else if (core::ends_with(fname, ".zip")) {
        // The test and the increment are one statement, so two requests for the last download
        // cannot both win: the first takes 4 to 5, and the second then finds 5 < 5 false and gets
        // no row. The count rises before the body is sent, so a broken transfer still counts.
        auto counted = state.platform().q1(
            "UPDATE premises_install_codes SET downloads = downloads + 1, last_used_at = now(), last_ip = $2 "
            "WHERE code_tid = $1 AND downloads < max_downloads RETURNING code_tid",
            {code_tid, ip});
        if (!counted) return fail();
    } else {
        state.platform().q("UPDATE premises_install_codes SET last_used_at = now(), last_ip = $2 WHERE code_tid = $1",
                           {code_tid, ip});
    }

    if (script) {
        auto content = read_all(opened->file->fd(), opened->size);
        if (!content) return plain(404, NOT_FOUND);
        std::string body = core::to_valid_utf8(*content);
        // The address carries the presented code, so the script text differs per code and host and
        // is built in memory instead of being sent from the file.
        replace_all(body, "@@BASE@@", *base);
        web::Response r = web::Response::text(200, std::move(body), "text/plain; charset=utf-8");
        served_headers(r);
        return r;
    }
    web::Response r;
    r.status = 200;
    // Scripts have already returned, and any name other than .json is labelled a zip archive; a
    // new kind of file in _DL_FILE needs its own type here.
    r.headers.set("Content-Type", core::ends_with(fname, ".json") ? "application/json" : "application/zip");
    // The body keeps the already opened file alongside the path, with the size measured on that
    // same descriptor.
    r.file = web::FileBody{*path, 0, opened->size, opened->file};
    served_headers(r);
    return r;
}

}  // namespace canvass::store::premises_link
