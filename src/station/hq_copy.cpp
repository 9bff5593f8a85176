/*
 * Fetches the station's rows from headquarters and stores them as one compressed file per day.
 * hq_copy_once checks the link and the key, opens a PartFile and writes a header line; copy_table
 * then asks http for one page after another and appends what copy_line makes of each row. Nothing
 * touches the day's file until the last table is in and finish_as renames the part file over it.
 * Pruning comes after that, so a failed copy never costs an older one.
 */
#include "station/hq_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "core/crypto.h"
#include "core/json_text.h"
#include "core/timefmt.h"
#include "core/url.h"
#include "station/commands.h"
#include "station/links.h"
#include "station/settings_files.h"

namespace canvass::station {
namespace fs = std::filesystem;

namespace {

// The copy being written: a gzip stream on a file of this copy's own, removed unless it was
// moved into place.
class PartFile {
public:
    // Only a taken name is worth another try: O_EXCL refuses an existing file, so two copies
    // running at once cannot write into the same one. Any other error ends the loop at once.
    explicit PartFile(const fs::path& folder, const std::string& day_name) {
        for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
            path_ = folder / (day_name + "." + core::base64url_encode(core::random_bytes(6)) + ".part");
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) throw std::runtime_error("could not create " + path_.string() + ": " + std::strerror(errno));
        // Once this succeeds the stream owns the descriptor: gzclose closes fd_ too, so it must
        // not be closed separately.
        gz_ = gzdopen(fd_, "wb");
        if (!gz_) {
            ::close(fd_);
            // A constructor that throws gets no destructor call, so the new file has to be removed
            // here.
            discard();
            throw std::runtime_error("could not start the compressed file");
        }
    }
    // The stream is closed before its file is removed. After finish_as both gz_ and path_ are
    // empty and nothing is left to do.
    ~PartFile() {
        if (gz_) gzclose(gz_);
        discard();
    }
    // A second owner would close the same stream and remove the same file again.
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void write(const std::string& text) {
        if (text.empty()) return;
        if (gzwrite(gz_, text.data(), static_cast<unsigned>(text.size())) != static_cast<int>(text.size())) fail();
    }
    // Hands what was written so far to the file, so that no more than a page waits in memory.
    void flush() {
        if (gzflush(gz_, Z_SYNC_FLUSH) != Z_OK) fail();
    }
    void finish_as(const fs::path& target) {
        gzFile gz = gz_;
        // Cleared first, because gzclose frees the stream even when its last write fails; the
        // destructor would otherwise close it a second time.
        gz_ = nullptr;
        // gzclose writes the data still held and the gzip trailer, so a full disk may show only
        // here. The rename has to wait for this result.
        if (gzclose(gz) != Z_OK) throw std::runtime_error("could not finish writing " + path_.string());
        fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
        fs::rename(path_, target);
        // An empty path tells discard that the file has moved and is no longer this object's to
        // remove.
        path_.clear();
    }

private:
    [[noreturn]] void fail() {
        // For Z_ERRNO the cause lies in errno; for other codes zlib's own text gives it.
        int code = 0;
        const char* why = gzerror(gz_, &code);
        throw std::runtime_error("could not write " + path_.string() + ": " +
                                 (code == Z_ERRNO ? std::string(std::strerror(errno)) : std::string(why ? why : "")));
    }
    void discard() {
        if (path_.empty()) return;
        // The error code form does not throw on a failed removal, which matters because the
        // destructor calls this.
        std::error_code ec;
        fs::remove(path_, ec);
        path_.clear();
    }

    fs::path path_;
    int fd_ = -1;
    gzFile gz_ = nullptr;
};

// The date in the name runs year, month, day, so sorting by text puts the oldest first. With nine
// copies and seven kept, indexes 0 and 1 go, as 2 + 7 is no longer below 9. Part files end in
// ".part" and are not counted.
void prune_hq_copies(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("hq-copy-") && name.ends_with(".jsonl.gz")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    if (names.size() <= static_cast<std::size_t>(KEEP_HQ_COPIES)) return;
    for (std::size_t i = 0; i + KEEP_HQ_COPIES < names.size(); ++i) {
        std::error_code ec;
        fs::remove(folder / names[i], ec);
    }
}

// Writes every page of one table; gives the number of rows.
std::int64_t copy_table(const Station& s, PartFile& part, const std::string& base, const std::string& key,
                        const std::string& table) {
    std::int64_t rows = 0;
    // Empty asks for the first page; later it holds the `next` text of the page before.
    std::string cursor;
    while (true) {
        std::string url = base + "/api/v2/premises/export?table=" + table;
        if (!cursor.empty()) url += "&after=" + core::percent_encode(cursor, "/");
        const HqAnswer r = http(s, "GET", url, std::nullopt, {{"X-Canvass-Sync-Secret", key}});
        if (r.status != 200) {
            std::string error = text_member(r.body, "error");
            throw std::runtime_error(error.empty() ? "headquarters answered " + std::to_string(r.status) : error);
        }
        if (!r.body.is_object()) throw std::runtime_error("headquarters' answer is not a JSON object");
        // A page without rows is accepted, and its `next` is still followed.
        if (auto it = r.body.find("rows"); it != r.body.end() && !it->is_null()) {
            if (!it->is_array()) throw std::runtime_error("headquarters' rows are not a list");
            std::string page;
            for (const auto& row : *it) {
                page += copy_line(table, row);
                ++rows;
            }
            part.write(page);
            part.flush();
        }
        auto next = r.body.find("next");
        // A missing, null or empty `next` marks the last page.
        if (next == r.body.end() || next->is_null() || (next->is_string() && next->get<std::string>().empty())) break;
        if (!next->is_string()) throw std::runtime_error("headquarters' next cursor is not a text");
        // Following an unchanged cursor would fetch the same page for ever.
        if (next->get<std::string>() == cursor)
            throw std::runtime_error("headquarters sent the same " + table + " page again");
        cursor = next->get<std::string>();
    }
    return rows;
}

}  // namespace

std::string copy_line(std::string_view table, const nlohmann::ordered_json& row) {
    if (!row.is_object()) throw std::runtime_error("headquarters sent a " + std::string(table) + " row that is not a JSON object");
    nlohmann::ordered_json line;
    // Set before the row's members because ordered_json keeps insertion order: a results row
    // {"id": 5} becomes {"t": "results", "id": 5}.
    line["t"] = std::string(table);
    for (const auto& [k, v] : row.items()) line[k] = v;
    return core::py_dumps(line) + "\n";
}

std::optional<std::int64_t> hq_copy_once(const Station& s, bool quiet) {
    const auto link = jload(s.f.link);
    const EnvMap env = read_env(s.f.env_file);
    const std::string key = env.get("URNWELL_SYNC_SECRET");
    // Tested before the folder is made, so an unlinked computer gets no empty hq-copy folder.
    if (!link.is_object() || link.empty() || key.empty()) return std::nullopt;

    fs::create_directories(s.f.hqcopy);
    fs::permissions(s.f.hqcopy, fs::perms::owner_all);
    const std::string day_name = "hq-copy-" + core::format_local(s.clock.now(), "%Y-%m-%d") + ".jsonl.gz";
    const fs::path day_file = s.f.hqcopy / day_name;

    std::int64_t rows = 0;
    try {
        // Declared inside the try block, so an exception closes and removes the part file before
        // the handler prints the reason.
        PartFile part(s.f.hqcopy, day_name);
        nlohmann::ordered_json header;
        header["_"] = "hq-copy";
        header["station"] = link.contains("station") ? nlohmann::ordered_json(link["station"]) : nlohmann::ordered_json();
        header["taken_at"] = core::format_local(s.clock.now(), "%Y-%m-%dT%H:%M:%S");
        part.write(core::py_dumps(header) + "\n");
        std::string base = text_member(link, "platform");
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (base.empty()) throw std::runtime_error("link.json names no headquarters address");
        for (const char* table : HQ_TABLES) rows += copy_table(s, part, base, key, table);
        part.finish_as(day_file);
    } catch (const std::exception& e) {
        if (!quiet) s.say(std::string("Could not copy from headquarters: ") + e.what());
        return std::nullopt;
    }
    prune_hq_copies(s.f.hqcopy);
    if (!quiet) s.say("Copied " + std::to_string(rows) + " rows from headquarters to " + day_file.string());
    return rows;
}

void cmd_copy(const Station& s) {
    // Tests whether there is a count, not its value: a copy of 0 rows is a success.
    if (hq_copy_once(s, false)) return;
    const auto link = jload(s.f.link);
    if (!link.is_object() || link.empty()) s.say("This computer is not connected to headquarters yet.");
}

}  // namespace canvass::station
