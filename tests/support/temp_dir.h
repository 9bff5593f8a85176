// A unique folder under /tmp for one test, removed with everything in it when the object goes.
#pragma once
#include <filesystem>
#include <string>

namespace canvass::testing {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "canvass-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // path() / name
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace canvass::testing
