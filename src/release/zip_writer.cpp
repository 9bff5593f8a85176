/*
 * Builds a deflated zip archive through one libzip handle, opened by the constructor and given up
 * by finish() or the destructor. Each add call hands libzip a source, and describe() then sets
 * compression, mode and time on the index that came back. The bytes are read only in finish(), so
 * source files must stay in place until then and adds must come before it.
 */
#include "release/zip_writer.h"

#include <sys/stat.h>
#include <zip.h>

#include <stdexcept>

namespace canvass::release {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void zip_failed(::zip* archive, const std::string& what) {
    std::string why = archive ? zip_strerror(archive) : "unknown error";
    throw std::runtime_error(what + ": " + why);
}

}  // namespace

ZipWriter::ZipWriter(fs::path path) : path_(std::move(path)) {
    int error = 0;
    // libzip writes the new archive to a temporary file in the same folder and renames it over
    // the path only when it is closed.
    archive_ = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive_) {
        zip_error_t e;
        zip_error_init_with_code(&e, error);
        const std::string why = zip_error_strerror(&e);
        zip_error_fini(&e);
        throw std::runtime_error("Could not start the archive " + path_.string() + ": " + why);
    }
}

ZipWriter::~ZipWriter() {
    if (archive_) zip_discard(archive_);
}

void ZipWriter::describe(std::int64_t index, const std::string& name, unsigned mode, std::int64_t mtime) {
    const auto i = static_cast<zip_uint64_t>(index);
    // The upper 16 bits of a Unix member's external attributes hold its mode: 0100644 (0x81A4) is
    // stored as 0x81A40000.
    if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode) << 16) != 0 ||
        zip_file_set_mtime(archive_, i, static_cast<time_t>(mtime), 0) != 0)
        zip_failed(archive_, "Could not describe " + name + " in the archive");
}

void ZipWriter::add_file(const std::string& name, const fs::path& source) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused even when it points to a regular
    // file.
    if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error(source.string() + " is not a regular file.");
    zip_source_t* src = zip_source_file(archive_, source.c_str(), 0, -1);
    if (!src) zip_failed(archive_, "Could not read " + source.string());
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // libzip owns the source only once the add succeeds; after a failure it must be freed
        // here.
        zip_source_free(src);
        zip_failed(archive_, "Could not add " + name + " to the archive");
    }
    describe(index, name, static_cast<unsigned>(st.st_mode) & 0xFFFFu, st.st_mtime);
}

void ZipWriter::add_bytes(const std::string& name, std::string_view bytes, unsigned mode, std::int64_t mtime) {
    // libzip keeps a pointer to these bytes without copying them. A growing deque leaves its
    // earlier strings where they are, so those pointers hold until finish().
    const std::string& kept = held_.emplace_back(bytes);
    zip_source_t* src = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
    if (!src) zip_failed(archive_, "Could not add " + name + " to the archive");
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(src);
        zip_failed(archive_, "Could not add " + name + " to the archive");
    }
    describe(index, name, S_IFREG | (mode & 07777u), mtime);
}

void ZipWriter::finish() {
    if (!archive_) throw std::runtime_error("The archive " + path_.string() + " was already finished.");
    if (zip_close(archive_) != 0) {
        // A failed close leaves the archive open and owning its error text, so the text is copied
        // before the discard. Clearing archive_ keeps the destructor from discarding again.
        const std::string why = zip_strerror(archive_);
        zip_discard(archive_);
        archive_ = nullptr;
        throw std::runtime_error("Could not write the archive " + path_.string() + ": " + why);
    }
    archive_ = nullptr;
    held_.clear();
}

}  // namespace canvass::release
