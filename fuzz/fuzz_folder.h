// A folder under the temporary directory for the files of one fuzzing process: made once, and
// removed with everything in it when the process ends (a static object's destructor; libFuzzer
// ends by exit). A crash, a time-out or a kill leaves it, beside the input that caused it.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace canvass::fuzzing {

struct ProcessFolder {
    std::filesystem::path dir;
    // `prefix` names the target: /tmp/<prefix>-XXXXXX.
    explicit ProcessFolder(const std::string& prefix) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + tmpl);
        dir = tmpl;
    }
    ~ProcessFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    ProcessFolder(const ProcessFolder&) = delete;
    ProcessFolder& operator=(const ProcessFolder&) = delete;
};

}  // namespace canvass::fuzzing
