// Feeds arbitrary bytes to the installation of a release archive: the bytes become the archive,
// and it is installed into a station folder holding a database and a data folder. Whatever the
// archive, the database, the data folder and files beside the station folder stay as they were,
// and nothing the installation leaves is a link.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/files.h"
#include "fuzz_folder.h"
#include "release/install.h"

using namespace canvass;
namespace fs = std::filesystem;

namespace {

void put_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzzing::ProcessFolder folder("canvass-archive-fuzz");
    const fs::path root = folder.dir / "root";
    const fs::path app = root / "app";
    std::error_code ec;
    fs::remove_all(root, ec);
    put_bytes(app / "canvassing.db", "DB");
    put_bytes(app / "premises-data" / "key", "KEY");
    put_bytes(app / "RELEASE-FILES.json", R"({"files": ["canvassing.db", "premises-data/key", "../beside", "old.txt"]})");
    put_bytes(app / "old.txt", "old");
    put_bytes(root / "beside", "BESIDE");
    put_bytes(root / "release.zip", std::string(reinterpret_cast<const char*>(data), size));
    try {
        (void)release::extract(root / "release.zip", app);
    } catch (const std::exception&) {
    }
    if (core::read_file(app / "canvassing.db") != std::optional<std::string>("DB")) __builtin_trap();
    if (core::read_file(app / "premises-data" / "key") != std::optional<std::string>("KEY")) __builtin_trap();
    if (core::read_file(root / "beside") != std::optional<std::string>("BESIDE")) __builtin_trap();
    for (const auto& e : fs::recursive_directory_iterator(root, ec))
        if (e.is_symlink()) __builtin_trap();
    for (const auto& e : fs::directory_iterator(root, ec)) {
        const auto name = e.path().filename().string();
        if (name != "app" && name != "beside" && name != "release.zip") __builtin_trap();
    }
    return 0;
}
