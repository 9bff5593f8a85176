// The one zip writer of release archives (releases and the station's snapshots of them): deflate,
// each member's Unix mode in its external attributes and its modification time. The archive is
// built under a temporary name beside its path and renamed into place by finish(); an archive
// that is never finished leaves nothing behind.
#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

struct zip;

namespace canvass::release {

class ZipWriter {
public:
    // Throws std::runtime_error when the archive cannot be started.
    explicit ZipWriter(std::filesystem::path path);
    ~ZipWriter();  // discards an unfinished archive
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // The regular file at `source` as the member `name`, with its mode and modification time; its
    // bytes are read when the archive is finished.
    void add_file(const std::string& name, const std::filesystem::path& source);
    // Bytes as the member `name` with a regular file's `mode` (permission bits) and `mtime`.
    void add_bytes(const std::string& name, std::string_view bytes, unsigned mode, std::int64_t mtime);
    // Writes the archive and moves it into place. Throws std::runtime_error on failure (nothing
    // then replaces the path).
    void finish();

private:
    void describe(std::int64_t index, const std::string& name, unsigned mode, std::int64_t mtime);
    std::filesystem::path path_;
    ::zip* archive_ = nullptr;
    std::deque<std::string> held_;  // bytes of add_bytes members, kept until the archive is written
};

}  // namespace canvass::release
