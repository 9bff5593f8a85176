// What the station program asks of the operating system, behind small interfaces so that the
// service and card commands can be tried on any platform with recording fakes.
#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace canvass::station {

class Platform {
public:
    virtual ~Platform() = default;
    virtual std::string os_name() const = 0;   // "Linux", "Darwin", "Windows", ...
    virtual std::filesystem::path home() const = 0;
    virtual std::string login() const = 0;
    virtual std::string host_name() const = 0;
    // The full path of a program found on PATH, or nothing.
    virtual std::optional<std::filesystem::path> find_on_path(const std::string& name) const = 0;
    virtual bool is_admin_windows() const = 0;
    // Opens an address in the default browser; false when that could not be started.
    virtual bool open_in_browser(const std::string& url) = 0;
};

struct ProcessResult {
    int status = 0;
    std::string out;  // captured output (empty when shown)
    std::string err;
};

// A tool that could not be started at all (not found, not executable).
struct ProcessStartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs argv[0] (looked up on PATH) with the given arguments, never through a shell.
    // `capture`: collect its output instead of letting it reach the console.
    virtual ProcessResult run(const std::vector<std::string>& argv, bool capture) = 0;
};

class SystemPlatform final : public Platform {
public:
    explicit SystemPlatform(ProcessRunner& runner) : runner_(runner) {}
    std::string os_name() const override;
    std::filesystem::path home() const override;
    std::string login() const override;
    std::string host_name() const override;
    std::optional<std::filesystem::path> find_on_path(const std::string& name) const override;
    bool is_admin_windows() const override { return false; }  // no Windows shell here
    bool open_in_browser(const std::string& url) override;

private:
    ProcessRunner& runner_;
};

class SystemRunner final : public ProcessRunner {
public:
    ProcessResult run(const std::vector<std::string>& argv, bool capture) override;
};

}  // namespace canvass::station
