// Where the vector map file lies and whether it is a usable PMTiles archive. Every part of the
// system that reads the map file finds it through _vector_file, so all read the same file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace canvass::runtime {

struct VectorFile {
    std::string name;             // last path component of MAP_VECTOR_FILE
    std::filesystem::path path;   // the tiles folder joined with the name
    std::int64_t version = 0;     // modification time, whole seconds
};

// MAP_TILES_DIR; else DB_DIR/tiles; else data/tiles in the program folder. Emptiness is
// tested, not existence. Settings are read at every call.
std::filesystem::path _tiles_dir(const std::filesystem::path& program_dir);
// The same folder for a caller on every request: the settings are read at every call as there,
// and the folder is made again only when they or the program folder differ from this thread's
// last call. The folder stays valid until this thread's next call.
const std::filesystem::path& _tiles_dir_now(const std::filesystem::path& program_dir);

// The installed map file, or nothing when it is missing, unreadable, shorter than a PMTiles v3
// header (127 bytes) or does not begin with "PMTiles". Never throws for file-system reasons.
std::optional<VectorFile> _vector_file(const std::filesystem::path& program_dir);

// Opens `path` read-only without blocking (a named pipe or device put in the map file's place
// never holds the caller) and keeps the descriptor only when it is a regular file of at least a
// PMTiles v3 header (127 bytes); -1 otherwise, with errno telling why (EINVAL for the wrong kind
// or size). `st` receives the file's status. The caller closes the descriptor.
int open_map_file(const std::filesystem::path& path, struct stat& st);

}  // namespace canvass::runtime
