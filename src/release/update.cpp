/*
 * Asks the update server whether a newer release exists and records the answer. The check function
 * calls fetch_manifest, which finds the address, downloads through _get, parses the text, verifies
 * its signature and adds the archive's address. Failures travel up as exceptions until check turns
 * them into an error member of the record. The record is then returned and, when a data folder is
 * given, saved for later readers.
 */
#include "release/update.h"

#include <stdexcept>

#include "core/files.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/url.h"
#include "release/manifest.h"

namespace canvass::release {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoAddress =
    "This computer has no update address (it was not installed with a personal install line).";
constexpr const char* kNotSigned = "The update information is not signed by Tallyvox, so it was ignored.";

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string in) {
    // Moves one segment at a time from in to out. For "/a/b/../c.zip", out grows to "/a/b", the
    // ".." cuts it back to "/a", and the rest makes "/a/c.zip".
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.erase(0, 3);
        } else if (in.starts_with("./")) {
            in.erase(0, 2);
        } else if (in.starts_with("/./")) {
            // Two of the three characters go, so the second slash stays to start the next segment:
            // "/./x" becomes "/x".
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in == "/.." ? "/" : in.substr(3);
            // Drops the last segment together with its slash. With nothing left to drop, out stays
            // empty, so "/../x" ends as "/x" and cannot climb above the root.
            const auto cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // The search skips a leading slash, so every pass takes at least one character and the
            // loop ends even on "//".
            const auto next = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

}  // namespace

core::HttpResponse _get(const std::string& url, const fs::path& app, const std::function<bool(std::string_view)>& on_body,
                        const GetOptions& options) {
    core::HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", std::string(PRODUCT) + "/" + read_version(app)}};
    request.connect_timeout = options.timeout;
    request.read_timeout = options.timeout;
    request.timeout = 0;  // an archive may take long; only silence ends the call
    request.follow_redirects = true;
    request.max_redirects = MAX_UPDATE_REDIRECTS;
    request.ca_file = options.ca_file;
    core::HttpStream stream;
    // The status is tested on the head so that an error page never reaches on_body, where
    // fetch_manifest would collect it as manifest text.
    stream.on_head = [](const core::HttpResponse& head) {
        if (head.status < 200 || head.status > 299)
            throw std::runtime_error("HTTP Error " + std::to_string(head.status) + ": the update server refused the request.");
        return true;
    };
    stream.on_body = on_body;
    return core::http_stream(request, stream);
}

fs::path data_folder(const fs::path& app) {
    if (auto dir = core::env_get("PREMISES_DIR"); dir && !dir->empty()) return fs::path(*dir);
    return app / "premises-data";
}

std::string update_url(const fs::path& app) { return update_url_in(data_folder(app)); }

std::string update_url_in(const fs::path& data_dir) {
    // The variable wins over the file and is returned untrimmed, while the file's text is trimmed
    // because a text file often ends in a line feed. A file of blanks only gives empty text, which
    // fetch_manifest reports as no address.
    if (auto env = core::env_get("UPDATE_URL"); env && !env->empty()) return *env;
    try {
        auto text = core::read_file(data_dir / "update.url");
        if (!text) return DEFAULT_URL;
        return core::trim(*text);
    } catch (...) {
        return DEFAULT_URL;
    }
}

std::string resolve_beside(const std::string& base, const std::string& file) {
    // The query and fragment are cut first, since a slash inside them would otherwise be taken for
    // the end of the path. "/rel/latest.json?x=a/b" with "a.zip" gives "/rel/a.zip".
    std::string head = base.substr(0, base.find_first_of("?#"));
    std::string prefix, path;
    const auto parts = core::split_url(head);
    if (parts && !parts->scheme.empty()) {
        std::size_t at = parts->scheme.size() + 1;  // after "scheme:"
        // Moves past "//" and the authority, so the dot segments are removed from the path alone.
        // With the scheme "https" and a host of four characters the path starts at 6 + 2 + 4 = 12.
        if (parts->has_authority) at = head.find("//", at) + 2 + parts->authority.size();
        prefix = head.substr(0, at);
        path = head.substr(at);
        // An address that ends at the host has no slash to build on; without this one the file
        // name would run into the host name.
        if (parts->has_authority && path.empty()) return prefix + remove_dot_segments("/" + file);
    } else {
        path = head;
    }
    const auto slash = path.rfind('/');
    const std::string merged = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + file;
    return prefix + remove_dot_segments(merged);
}

nlohmann::json parse_manifest_bytes(std::string_view bytes) {
    if (!core::valid_utf8(bytes)) throw std::runtime_error("The update information is not UTF-8 text.");
    try {
        return nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& e) {
        // The library's exception is not a std::runtime_error, so it is rethrown as one and
        // callers see the same type for both kinds of bad text.
        throw std::runtime_error(std::string("The update information is not JSON: ") + e.what());
    }
}

nlohmann::json fetch_manifest(const std::string& url, const fs::path& app, const GetOptions& options) {
    const std::string address = url.empty() ? update_url(app) : url;
    if (address.empty()) throw std::runtime_error(kNoAddress);
    std::string body;
    _get(address, app,
         [&body](std::string_view piece) {
             // The body never grows past the limit, so this subtraction cannot wrap. With 98000
             // bytes held and a piece of 4000, 2000 are taken and the false result stops the
             // transfer.
             const std::size_t room = MAX_MANIFEST_BYTES - body.size();
             body.append(piece.substr(0, room));
             return body.size() < MAX_MANIFEST_BYTES;
         },
         options);
    nlohmann::json m = parse_manifest_bytes(body);
    // Must come before the next line: verification proves that "file" is text and a plain archive
    // name, which the conversion and resolve_beside rely on.
    if (!verify_manifest(m, app)) throw std::runtime_error(kNotSigned);
    // Set after verification, so it replaces any "_url" the server sent.
    m["_url"] = resolve_beside(address, m["file"].get<std::string>());
    return m;
}

nlohmann::ordered_json check(const fs::path& app, const fs::path& data_dir, const std::string& url,
                             const core::Clock& clock, const GetOptions& options) {
    const std::string current = read_version(app);
    nlohmann::ordered_json record;
    // The record keeps its keys in the order of insertion, so "available" gets its place here and
    // later assignments only change its value.
    record["checked"] = clock.now_seconds();
    record["current"] = current;
    record["available"] = false;
    try {
        const auto m = fetch_manifest(url, app, options);
        // Compared as numbers, so 1.10.0 is newer than 1.9.0. An equal or older version leaves
        // this false.
        record["available"] = vtuple(m["version"]) > vtuple(nlohmann::json(current));
        record["latest"] = m["version"];
        record["notes"] = m.value("notes", std::string());
        record["size"] = m["size"];
    } catch (const std::exception& e) {
        // A failure may come after some members were set; they are removed so that an error record
        // never carries part of a result.
        record.erase("latest");
        record.erase("notes");
        record.erase("size");
        record["available"] = false;
        // The message may hold bytes from outside, so it is made valid UTF-8 first; cutting by
        // code points then cannot split a character.
        record["error"] = core::cut_code_points(core::to_valid_utf8(e.what()), 200);
    }
    if (!data_dir.empty()) {
        try {
            fs::create_directories(data_dir);
            // The cached function reads this same file back as the record of the last check.
            core::write_file_atomic(data_dir / "update.json", core::py_dumps(record), 0644, false);
        } catch (...) {
            // The record is still answered; readers take a missing file as no check.
        }
    }
    return record;
}

}  // namespace canvass::release
