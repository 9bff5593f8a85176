// The HTTPS server for phones on the station's Wi-Fi: the application on the HTTPS port under
// the station's own server certificate, a watcher that issues and loads a new certificate when
// the computer's LAN addresses change (or the certificate nears its end) without a restart, and
// the phone front that the plain port serves instead of the bare application.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/worker.h"
#include "release/certs.h"
#include "web/app.h"
#include "web/server.h"

namespace canvass::release {

class TlsRunner {
public:
    using Say = std::function<void(const std::string&)>;
    // Only keeps the values; no input or output.
    TlsRunner(web::App& app, std::filesystem::path data_dir, std::string http_host, int http_port, int https_port,
              Say say = {}, int threads = 8, Machine machine = Machine::system(),
              std::chrono::milliseconds watch_every = std::chrono::seconds(45));
    ~TlsRunner();  // stop()
    TlsRunner(const TlsRunner&) = delete;
    TlsRunner& operator=(const TlsRunner&) = delete;

    // Certificates, the HTTPS server on 0.0.0.0:https_port (bound before any thread starts) and the
    // watcher; returns the front for the plain port. Throws when any step fails, leaving no
    // thread of its own running.
    web::App& start();
    // "https://<address>:<port>/" for each address of ips(), in order.
    std::vector<std::string> urls() const;
    // The addresses the loaded certificate is for; empty before start.
    std::vector<std::string> ips() const;
    // The plain server's host and port as the caller gave them; the runner keeps them for its
    // caller and reads neither.
    const std::string& http_host() const { return http_host_; }
    int http_port() const { return http_port_; }
    int https_port() const { return https_port_; }
    // One turn of the watcher: new addresses (in any order but the same set), or a certificate
    // with RENEW_BEFORE_DAYS or less left, issue and load a new one; ips change only once it is
    // loaded. Problems are told through `say`, never thrown.
    void watch_once();
    // Stops the watcher and the HTTPS server and joins their threads.
    void stop();

private:
    web::App& app_;
    std::filesystem::path data_;
    std::string http_host_;
    int http_port_;
    int https_port_;
    Say say_;
    int threads_;
    Machine machine_;
    std::chrono::milliseconds watch_every_;

    std::mutex watch_mu_;  // one turn of the watcher at a time
    mutable std::mutex mu_;
    std::shared_ptr<const std::vector<std::string>> ips_;
    std::int64_t loaded_until_ = 0;  // the loaded certificate's end of validity (watcher's thread)
    std::unique_ptr<web::App> front_;
    std::unique_ptr<web::Server> server_;
    std::unique_ptr<core::Worker> watcher_;
};

}  // namespace canvass::release
