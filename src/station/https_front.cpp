/*
 * Adapts the release module's TlsRunner to the PhoneFront interface. A front is idle until start
 * builds the runner, and gives empty address lists while it has none.
 */
#include "station/https_front.h"

#include "release/tls_runner.h"

namespace canvass::station {

namespace {

class HttpsFront final : public PhoneFront {
public:
    web::App& start(const PhoneFrontConfig& c) override {
        if (!c.app) throw std::invalid_argument("The HTTPS front needs the application to serve.");
        runner_ = std::make_unique<release::TlsRunner>(*c.app, c.data_dir, c.host, c.port, c.https_port, c.say,
                                                       c.threads);
        try {
            return runner_->start();
        } catch (...) {
            // Drops the half-started runner so that urls and ips read as idle again; the caller
            // still gets the exception and can fall back to plain http.
            runner_.reset();
            throw;
        }
    }
    std::vector<std::string> urls() const override { return runner_ ? runner_->urls() : std::vector<std::string>{}; }
    std::vector<std::string> ips() const override { return runner_ ? runner_->ips() : std::vector<std::string>{}; }

private:
    std::unique_ptr<release::TlsRunner> runner_;
};

}  // namespace

std::unique_ptr<PhoneFront> make_https_front() { return std::make_unique<HttpsFront>(); }

}  // namespace canvass::station
