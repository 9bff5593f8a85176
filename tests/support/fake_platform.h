// Recording stand-ins for the station program's operating system: a platform whose answers
// the test sets, and a process runner that records every command and answers from a script.
#pragma once
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "station/system.h"

namespace canvass::testing {

class FakePlatform final : public station::Platform {
public:
    std::string os = "Linux";
    std::filesystem::path home_dir = "/home/operator";
    std::string login_name = "operator";
    std::string host = "station-pc";
    std::set<std::string> on_path = {"systemctl", "loginctl", "launchctl", "schtasks"};
    bool admin = false;
    std::vector<std::string> opened;  // addresses given to open_in_browser

    std::string os_name() const override { return os; }
    std::filesystem::path home() const override { return home_dir; }
    std::string login() const override { return login_name; }
    std::string host_name() const override { return host; }
    std::optional<std::filesystem::path> find_on_path(const std::string& name) const override {
        if (!on_path.count(name)) return std::nullopt;
        return std::filesystem::path("/usr/bin") / name;
    }
    bool is_admin_windows() const override { return admin; }
    bool open_in_browser(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
};

class FakeRunner final : public station::ProcessRunner {
public:
    struct Call {
        std::vector<std::string> argv;
        bool capture;
    };
    std::vector<Call> calls;
    // Answers by the command's first words ("systemctl --user enable"); default status 0.
    std::map<std::string, station::ProcessResult> answers;
    std::set<std::string> missing;  // programs that cannot start

    station::ProcessResult run(const std::vector<std::string>& argv, bool capture) override {
        calls.push_back({argv, capture});
        if (missing.count(argv.front())) throw station::ProcessStartError("No such file or directory");
        std::string key;
        station::ProcessResult best;
        std::size_t best_len = 0;
        for (const auto& word : argv) {
            key += (key.empty() ? "" : " ") + word;
            if (auto it = answers.find(key); it != answers.end() && key.size() >= best_len) {
                best = it->second;
                best_len = key.size();
            }
        }
        return best;
    }
    std::vector<std::vector<std::string>> argvs() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : calls) out.push_back(c.argv);
        return out;
    }
};

}  // namespace canvass::testing
