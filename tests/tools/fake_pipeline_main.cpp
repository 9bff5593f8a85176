// fake-pipeline --db FILE [--token T] [--port N] [--log FILE]: the loopback stand-in for a hosted
// station database as a program of its own, for clients outside the test programs. Prints its
// address as the first line on standard output; ends with status 0 on SIGTERM or SIGINT.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fakes/fake_pipeline.h"

int main(int argc, char** argv) {
    canvass::testing::FakePipeline::Options options;
    auto usage = [] {
        std::cerr << "usage: fake-pipeline --db FILE [--token T] [--port N] [--log FILE]\n";
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--db") {
            options.db = value;
        } else if (arg == "--token") {
            options.token = value;
        } else if (arg == "--port") {
            options.port = std::atoi(value.c_str());
        } else if (arg == "--log") {
            options.log_file = value;
        } else {
            return usage();
        }
    }
    if (options.db.empty()) return usage();

    // Block the stop signals before any thread starts, so that only sigwait receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        canvass::testing::FakePipeline fake(options);
        std::cout << fake.url() << std::endl;
        int sig = 0;
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        std::cerr << "fake-pipeline: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
