// release-tool: the station's release installation from the command line, for checks from outside
// a test program.
//   release-tool download APP MANIFEST_FILE DEST   -> {"path": "..."}
//   release-tool snapshot APP DATA                 -> {"path": "..." or null}
//   release-tool extract ZIP APP                   -> {"files": [...]}
//   release-tool releases DATA                     -> {"releases": [...]}
// The result is one JSON line on standard output; an error's message goes to standard error and
// the exit status is 1.
#include <iostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "release/install.h"

namespace {

namespace release = canvass::release;

int usage() {
    std::cerr << "usage: release-tool download APP MANIFEST_FILE DEST | snapshot APP DATA | extract ZIP APP | releases DATA\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string op = argv[1];
    try {
        nlohmann::json out;
        if (op == "download" && argc == 5) {
            const auto text = canvass::core::read_file(argv[3]);
            if (!text) throw std::runtime_error(std::string("Could not read ") + argv[3] + ".");
            const auto m = nlohmann::json::parse(*text);
            out["path"] = release::download(m, argv[4], argv[2]).string();
        } else if (op == "snapshot" && argc == 4) {
            const auto path = release::snapshot(argv[2], argv[3]);
            out["path"] = path ? nlohmann::json(path->string()) : nlohmann::json(nullptr);
        } else if (op == "extract" && argc == 4) {
            out["files"] = release::extract(argv[2], argv[3]);
        } else if (op == "releases" && argc == 3) {
            out["releases"] = release::release_archives(argv[2]);
        } else {
            return usage();
        }
        std::cout << out.dump() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
