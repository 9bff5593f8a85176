#include "runtime/map_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/settings.h"
#include "core/text.h"

namespace canvass::runtime {
namespace {

constexpr std::int64_t kHeaderBytes = 127;  // a PMTiles version 3 header
constexpr char kMagic[] = "PMTiles";

// Closes the descriptor on every path out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::filesystem::path _tiles_dir(const std::filesystem::path& program_dir) {
    if (auto dir = core::setting_text_nonempty("MAP_TILES_DIR"); !dir.empty()) return dir;
    if (auto db_dir = core::setting_text_nonempty("DB_DIR"); !db_dir.empty()) return std::filesystem::path(db_dir) / "tiles";
    return program_dir / "data" / "tiles";
}

const std::filesystem::path& _tiles_dir_now(const std::filesystem::path& program_dir) {
    struct Setting {
        bool set = false;
        std::string text;
        bool same(const char* now) const { return now ? set && text == now : !set; }
        void keep(const char* now) {
            set = now != nullptr;
            text = now ? now : "";
        }
    };
    struct Last {
        bool made = false;
        std::string program_dir;
        Setting tiles, db;
        std::filesystem::path dir;
    };
    thread_local Last last;
    const char* tiles = core::env_peek("MAP_TILES_DIR");
    const char* db = core::env_peek("DB_DIR");
    if (!last.made || !last.tiles.same(tiles) || !last.db.same(db) || last.program_dir != program_dir.native()) {
        last.dir = _tiles_dir(program_dir);
        last.tiles.keep(tiles);
        last.db.keep(db);
        last.program_dir = program_dir.native();
        last.made = true;
    }
    return last.dir;
}

int open_map_file(const std::filesystem::path& path, struct stat& st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode) || st.st_size < kHeaderBytes) err = EINVAL;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::optional<VectorFile> _vector_file(const std::filesystem::path& program_dir) {
    // Any folder part of the setting is dropped: the map file always lies in the tiles folder.
    const std::string name = std::filesystem::path(core::setting_text("MAP_VECTOR_FILE", "kenya.pmtiles")).filename().string();
    if (!core::ends_with(name, ".pmtiles")) return std::nullopt;
    const auto path = _tiles_dir(program_dir) / name;

    // Kind and size first: opening a named pipe or a device would wait for a writer and hold the
    // request's worker. The open itself never blocks either, should the name change in between,
    // and the descriptor's own kind is checked again.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kHeaderBytes) return std::nullopt;
    Fd f{open_map_file(path, st)};
    if (f.fd < 0) return std::nullopt;
    char head[sizeof kMagic - 1];
    if (::pread(f.fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return std::nullopt;
    if (std::string_view(head, sizeof head) != std::string_view(kMagic, sizeof kMagic - 1)) return std::nullopt;
    return VectorFile{name, path, static_cast<std::int64_t>(st.st_mtime)};
}

}  // namespace canvass::runtime
