// Hand-made ZIP archives for tests of archive readers: names exactly as given (backslashes and
// ".." included), stored or deflated, external attributes with or without a Unix mode, and a
// member whose stored bytes no longer match its CRC.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace canvass::testing {

struct ZipFixtureMember {
    std::string name;
    std::string bytes;
    std::optional<unsigned> mode = 0100644;  // whole Unix mode; nullopt: DOS attributes, no mode
    bool deflate = true;
    bool damaged_crc = false;                // stored, with its first byte changed after writing

    static ZipFixtureMember file(std::string name, std::string bytes, unsigned perms = 0644) {
        return {std::move(name), std::move(bytes), 0100000u | perms};
    }
    static ZipFixtureMember link(std::string name, std::string to) { return {std::move(name), std::move(to), 0120777u}; }
};

// Writes the archive at `path`. Throws std::runtime_error when libzip refuses.
void write_zip_fixture(const std::filesystem::path& path, const std::vector<ZipFixtureMember>& members);

}  // namespace canvass::testing
