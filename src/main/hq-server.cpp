// hq-server: the headquarters web service. Builds the application from the environment (the
// program folder is the folder holding this executable), serves it on HOST:PORT with eight
// worker threads, and stops cleanly on SIGINT or SIGTERM. --help lists every setting it reads.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/hq_settings.h"
#include "app/startup.h"
#include "core/log.h"
#include "core/settings.h"
#include "web/serve.h"
#include "web/server.h"

namespace {

constexpr std::size_t kWorkerThreads = 8;

std::filesystem::path program_dir(const char* argv0) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) exe = std::filesystem::absolute(argv0);
    return exe.parent_path();
}

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace canvass;
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(app::hq_server_help(kWorkerThreads).c_str(), stdout);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s [--help] (settings come from the environment; --help lists them)\n", argv[0]);
        return 2;
    }
    // Before any thread exists, so every thread inherits the mask.
    web::block_stop_signals();

    try {
        const std::string host = core::setting_text_nonempty("HOST", "127.0.0.1");
        const int port = static_cast<int>(core::setting_int_strict("PORT", 8080, 0, 65535));

        app::Loader loader(program_dir(argv[0]));
        web::App& app = loader.load();

        web::ServerOptions options;
        options.threads = kWorkerThreads;
        web::read_server_settings(options);
        web::Server server(app, options);
        const int bound = server.bind(host, port);
        const int signal_number = web::serve_until_stopped(server, [&] {
            core::info("Serving on http://" + url_host(host) + ":" + std::to_string(bound));
            return web::wait_for_stop_signal();
        });
        core::info("Stopping (signal " + std::to_string(signal_number) + ")");
    } catch (const std::exception& e) {
        core::error_line(e.what());
        return 1;
    }
    return 0;
}
