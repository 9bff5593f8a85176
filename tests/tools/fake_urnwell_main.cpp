// fake-urnwell: the voting system's loopback stand-in as a program of its own, for trying the
// service by hand. Prints its address as the first line on standard output; ends with status 0
// on SIGTERM or SIGINT.
#include <csignal>
#include <iostream>

#include "fakes/fake_urnwell.h"

int main() {
    // Block the stop signals before any thread starts, so that only sigwait receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    canvass::testing::FakeUrnwell urnwell;
    std::cout << urnwell.url() << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}
