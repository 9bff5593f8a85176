// File responses: one file out of one folder, streamed from disk, with content type, entity
// tag, Last-Modified, conditional answers (304) and single byte ranges (206/416).
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "web/http.h"

namespace canvass::web {

namespace file_memory {
class Store;
}

// The small files an application answers from memory while they stay as they were (16 KiB or
// less, a few hundred at most). Each App keeps its own and lends it to the requests it handles
// (Request::kept_files), so no two applications share what they keep; a request handled
// elsewhere reads every file from disk.
class KeptFiles {
public:
    KeptFiles();
    ~KeptFiles();
    KeptFiles(const KeptFiles&) = delete;
    KeptFiles& operator=(const KeptFiles&) = delete;
    file_memory::Store& store() const { return *store_; }

private:
    std::unique_ptr<file_memory::Store> store_;
};

struct FileOptions {
    // Content-Type to send; when unset it follows from the file name's extension.
    std::optional<std::string> content_type;
    // Cache-Control to send; when unset "no-cache".
    std::optional<std::string> cache_control;
    // A 404 answer carries an empty body instead of a JSON error.
    bool empty_404 = false;
};

// Content type for a file name by its extension (text types carry "; charset=utf-8");
// "application/octet-stream" for anything unknown.
std::string content_type_for(std::string_view file_name);

// Sends `name` (a relative name, possibly with sub-folders) out of `folder`. A name that
// would leave the folder (absolute, "..", empty or "." parts) or that names no readable
// regular file answers 404.
Response send_file(const Request& req, const std::filesystem::path& folder, std::string_view name,
                   const FileOptions& opts = {});

// The same for a path the caller has already resolved and vetted.
Response send_file_at(const Request& req, const std::filesystem::path& full_path,
                      const FileOptions& opts = {});

}  // namespace canvass::web
