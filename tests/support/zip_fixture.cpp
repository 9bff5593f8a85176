/*
 * Builds a small ZIP archive through libzip from a list of members, then edits the finished file
 * when a member asks for a wrong CRC. libzip reads the member bytes and works out their CRCs in
 * zip_close, so the buffers live until then and the damage is done in a second pass over the file
 * on disk.
 */
#include "support/zip_fixture.h"

#include <zip.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace canvass::testing {

void write_zip_fixture(const std::filesystem::path& path, const std::vector<ZipFixtureMember>& members) {
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za) throw std::runtime_error("zip fixture: cannot create " + path.string());
    std::deque<std::string> kept;
    std::vector<std::string> damaged;
    for (const auto& m : members) {
        // The source only points at these bytes, and a deque leaves its elements in place as it
        // grows, so the pointers hold until zip_close.
        const std::string& bytes = kept.emplace_back(m.bytes);
        zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        const zip_int64_t i = src ? zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_RAW) : -1;
        if (i < 0) {
            if (src) zip_source_free(src);
            zip_discard(za);
            throw std::runtime_error("zip fixture: cannot add " + m.name);
        }
        const auto index = static_cast<zip_uint64_t>(i);
        // A damaged member is stored even when deflate is set, because the second pass finds it by
        // its plain bytes.
        const bool stored = !m.deflate || m.damaged_crc;
        zip_set_file_compression(za, index, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
        if (m.mode)
            zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, *m.mode << 16);
        else
            zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_DOS, 0x20);
        if (m.damaged_crc) damaged.push_back(m.bytes);
    }
    if (zip_close(za) != 0) {
        zip_discard(za);
        throw std::runtime_error("zip fixture: cannot write " + path.string());
    }
    if (damaged.empty()) return;
    std::string all;
    {
        std::ifstream in(path, std::ios::binary);
        all.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (const auto& bytes : damaged) {
        const auto at = bytes.empty() ? std::string::npos : all.find(bytes);
        if (at == std::string::npos) throw std::runtime_error("zip fixture: damaged member needs unique bytes");
        // Flipping bits keeps the length, so the offsets and the recorded CRC stay as they are:
        // 0x41 becomes 0x14.
        all[at] = static_cast<char>(all[at] ^ 0x55);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << all;
}

}  // namespace canvass::testing
