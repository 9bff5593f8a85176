// A loopback TCP relay for tests that need a server to go away in the middle of a test and come
// back, without stopping the real server that other test binaries share: clients connect to
// the relay's port and every byte is passed on to the server. `cut` drops every relayed
// connection at once and refuses new ones, as a stopped server does; `restore` accepts again
// on the same port.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace canvass::testing {

class TcpRelay {
public:
    // Listens on 127.0.0.1 (an ephemeral port) and relays to host:port.
    TcpRelay(std::string host, int port);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const { return port_; }
    // Closes every relayed connection and refuses new ones; done when it returns.
    void cut();
    // Accepts connections again on the same port.
    void restore();

private:
    enum class Command { none, cut, restore, stop };
    struct Pair {
        int client;
        int server;
    };
    void run();
    void send(Command c);
    void apply(Command c);
    void close_pair(std::size_t i);

    std::string host_;
    int target_port_;
    int port_ = 0;
    int listener_ = -1;  // listening, or only bound (holding the port) while cut
    bool listening_ = false;
    int wake_ = -1;      // eventfd that brings the relay thread to a command
    std::vector<Pair> pairs_;

    std::mutex mu_;
    std::condition_variable cv_;
    Command pending_ = Command::none;
    std::string error_;  // a command that failed, reported to its caller
    std::thread thread_;
};

}  // namespace canvass::testing
