// File helpers: private atomic writes, private folders, safe joining of a relative name.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace canvass::core {

// Writes bytes to a 0600 temporary file in the same folder, fsyncs, renames over `path`.
// Throws std::runtime_error on failure; the old file stays whole.
void write_private_atomic(const std::filesystem::path& path, std::string_view bytes);
// The same with the temporary file created with `mode`: exactly that mode when `exact_mode`, else
// narrowed by the process's file-creation mask as a newly created file would be.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode, bool exact_mode);
// Flushes a file, or a folder's names, to its drive: 0, or the errno of what failed. A folder on a
// file system that cannot sync folders (EINVAL, EROFS) counts as flushed.
int flush_to_drive(const std::filesystem::path& path, bool folder);
// Creates the folder (and parents) and sets mode 0700 on it.
void make_private_dir(const std::filesystem::path& dir);
// Joins a relative name under `base`. Refuses (nullopt) absolute names, "..", empty or "."
// components, backslashes and NUL bytes.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view relative);
// Whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace canvass::core
