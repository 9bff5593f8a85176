/*
 * Serves the application over HTTPS and replaces its certificate while it runs. The start method
 * prepares certificates, port and front, then starts the server and last the watcher, whose turns
 * call watch_once. The address list is read and replaced under mu_, while watch_mu_ lets one turn
 * run at a time. A failed renewal is reported and tried again on a later turn.
 */
#include "release/tls_runner.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "core/files.h"
#include "release/front.h"
#include "release/release.h"
#include "web/serve.h"

namespace canvass::release {
namespace fs = std::filesystem;

namespace {

// Reads both files before anything is returned, so a missing key throws and the caller never loads
// half a pair.
web::CertificatePem read_pair(const CertPaths& paths) {
    auto chain = core::read_file(paths.chain);
    if (!chain) throw std::runtime_error("Could not read " + paths.chain.string() + ".");
    auto key = core::read_file(paths.key);
    if (!key) throw std::runtime_error("Could not read " + paths.key.string() + ".");
    return {std::move(*chain), std::move(*key)};
}

// Takes a copy, so the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
}

}  // namespace

// An empty say is replaced by printing to standard output, so later calls need no test. The
// address list starts as an empty vector, not a null pointer, because ips() dereferences it even
// before start.
TlsRunner::TlsRunner(web::App& app, fs::path data_dir, std::string http_host, int http_port, int https_port, Say say,
                     int threads, Machine machine, std::chrono::milliseconds watch_every)
    : app_(app),
      data_(std::move(data_dir)),
      http_host_(std::move(http_host)),
      http_port_(http_port),
      https_port_(https_port),
      say_(say ? std::move(say) : Say([](const std::string& line) { std::cout << line << std::endl; })),
      threads_(threads),
      machine_(std::move(machine)),
      watch_every_(watch_every),
      ips_(std::make_shared<const std::vector<std::string>>()) {}

TlsRunner::~TlsRunner() { stop(); }

web::App& TlsRunner::start() {
    const CertPaths paths = ensure_certs(data_, std::nullopt, machine_);
    const auto pair = read_pair(paths);
    const std::string fingerprint = ca_fingerprint(data_);
    web::ServerOptions options;
    options.threads = static_cast<std::size_t>(threads_);
    options.server_name = "doorstead";
    web::read_server_settings(options);
    auto server = std::make_unique<web::Server>(app_, pair, options);
    // The port that bind returns replaces the requested one, so the front and urls() use the port
    // the server reports.
    https_port_ = server->bind("0.0.0.0", https_port_);
    // Everything that can fail happens before a thread starts.
    auto built = front(app_, https_port_, data_ / "tls" / "ca.der.crt", fingerprint);
    // An end date that cannot be read counts as 0, which watch_once sees as long past, so it
    // renews on its next turn.
    loaded_until_ = certificate_not_after(pair.chain_pem).value_or(0);
    {
        std::lock_guard lock(mu_);
        ips_ = std::make_shared<const std::vector<std::string>>(paths.ips);
    }
    server->start();
    server_ = std::move(server);
    front_ = std::move(built);
    bool first = true;
    // The watcher comes last because its turns use server_ and loaded_until_, which must be set by
    // then.
    watcher_ = std::make_unique<core::Worker>("tls-watch", watch_every_, [this, first](core::Worker&) mutable {
        if (first) {  // the worker's first round comes at once; the first look is one interval later
            first = false;
            return;
        }
        watch_once();
    });
    watcher_->start();
    return *front_;
}

std::vector<std::string> TlsRunner::ips() const {
    std::lock_guard lock(mu_);
    return *ips_;
}

std::vector<std::string> TlsRunner::urls() const {
    std::vector<std::string> out;
    for (const auto& ip : ips()) out.push_back("https://" + ip + ":" + std::to_string(https_port_) + "/");
    return out;
}

void TlsRunner::watch_once() {
    std::lock_guard turn(watch_mu_);
    try {
        const auto now_ips = lan_ips(machine_);
        // Both lists are sorted first, so the same addresses in another order do not cause a new
        // certificate.
        const bool moved = sorted(now_ips) != sorted(ips());
        // Seconds left against days turned into seconds; the cast makes the product 64 bits wide.
        // An end already past gives a negative number and also counts as ending.
        const bool ending = loaded_until_ - _now(machine_) <= std::int64_t(RENEW_BEFORE_DAYS) * 86400;
        if (!moved && !ending) return;
        const CertPaths paths = ensure_certs(data_, now_ips, machine_);
        const auto pair = read_pair(paths);
        if (!server_) throw std::runtime_error("the secure server is not running");
        // The server takes the new pair before the end date and addresses are recorded. If a step
        // up to here throws, both keep their old values and the next turn sees the same need
        // again.
        server_->set_certificate(pair);
        loaded_until_ = certificate_not_after(pair.chain_pem).value_or(0);
        {
            std::lock_guard lock(mu_);
            ips_ = std::make_shared<const std::vector<std::string>>(paths.ips);
        }
        say_(std::string(moved ? "Network address changed; secure certificate renewed for: "
                               : "Secure certificate renewed before its end for: ") +
             joined(paths.ips));
    } catch (const std::exception& e) {
        say_(std::string("Could not renew the secure certificate: ") + e.what());
    }
}

void TlsRunner::stop() {
    // The watcher stops first, since a turn in progress may still hand a certificate to the
    // server. The destructor calls stop again after an explicit call, so both inner stops must
    // accept a repeat.
    if (watcher_) watcher_->stop();
    if (server_) server_->stop();
}

}  // namespace canvass::release
