/*
 * Passes bytes between loopback clients and a target server on one thread that polls an eventfd,
 * the listener and both sockets of each connected pair. Once that thread runs, it alone touches
 * the listener and the pairs. Other threads hand it one command at a time: `send` stores it in
 * pending_ under mu_, wakes the thread and waits until pending_ is none again, so the effect of a
 * command is complete when the call returns. The destructor sends stop and joins before it closes
 * the eventfd, which the thread polls until then.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace canvass::testing {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket bound to 127.0.0.1:port, not yet listening; -1 on failure. SO_REUSEADDR lets the
// port be bound again while connections that used it linger in TIME_WAIT.
int bound_socket(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A send may take only part of the data, so the loop moves on by what was taken until nothing is
// left. MSG_NOSIGNAL makes a closed peer an error return; without it SIGPIPE would end the whole
// test program.
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

TcpRelay::TcpRelay(std::string host, int port) : host_(std::move(host)), target_port_(port) {
    // Port 0 lets the kernel choose a free port. The number is read back below and kept in port_,
    // because a cut has to bind the very same one again.
    listener_ = bound_socket(0);
    if (listener_ < 0 || ::listen(listener_, 16) != 0) throw std::runtime_error("relay: cannot listen");
    listening_ = true;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw std::runtime_error("relay: no eventfd");
    // Started last: run() reads wake_, listener_ and listening_ without a lock, so they must be
    // set by now.
    thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
    send(Command::stop);
    thread_.join();
    ::close(wake_);
}

void TcpRelay::cut() { send(Command::cut); }
void TcpRelay::restore() { send(Command::restore); }

void TcpRelay::send(Command c) {
    std::unique_lock lock(mu_);
    pending_ = c;
    error_.clear();
    std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) != sizeof one) throw std::runtime_error("relay: cannot wake");
    // mu_ is held from the change of pending_ until this wait releases it, and the relay thread
    // needs it to take the command, so the notification cannot come before the wait.
    cv_.wait(lock, [this] { return pending_ == Command::none; });
    if (!error_.empty() && c != Command::stop) throw std::runtime_error(error_);
}

void TcpRelay::close_pair(std::size_t i) {
    ::close(pairs_[i].client);
    ::close(pairs_[i].server);
    // Erasing moves every later pair down by one, which is why both callers go from the highest
    // index to the lowest.
    pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Runs on the relay thread with mu_ held. A second cut, or a restore while listening, changes
// nothing. After a cut listener_ is a bound socket, so restore needs only to listen on it.
void TcpRelay::apply(Command c) {
    if (c == Command::cut || c == Command::stop) {
        while (!pairs_.empty()) close_pair(pairs_.size() - 1);
        if (listening_) {
            // Closing the listener refuses new connections; a bound socket that does not
            // listen keeps the port for `restore` and refuses them as well.
            ::close(listener_);
            listening_ = false;
            listener_ = c == Command::cut ? bound_socket(port_) : -1;
            if (c == Command::cut && listener_ < 0) error_ = "relay: cannot hold its port";
        } else if (c == Command::stop && listener_ >= 0) {
            ::close(listener_);
            listener_ = -1;
        }
    } else if (c == Command::restore && !listening_) {
        if (listener_ >= 0 && ::listen(listener_, 16) == 0) listening_ = true;
        else error_ = "relay: cannot listen again";
    }
}

void TcpRelay::run() {
    char buf[65536];
    for (;;) {
        std::vector<pollfd> fds{{wake_, POLLIN, 0}};
        if (listening_) fds.push_back({listener_, POLLIN, 0});
        // Pairs start at index 2 while listening and at 1 otherwise. With the listener present,
        // pair 1 has its client at fds[4] and its server at fds[5].
        const std::size_t first_pair = fds.size();
        for (const Pair& p : pairs_) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) {
            std::uint64_t n = 0;
            (void)!::read(wake_, &n, sizeof n);
            std::lock_guard lock(mu_);
            Command c = pending_;
            apply(c);
            pending_ = Command::none;
            cv_.notify_all();
            if (c == Command::stop) return;
            continue;  // the descriptors may have changed
        }
        // Data first, newest pairs last, so an index stays valid while a pair is closed.
        for (std::size_t k = pairs_.size(); k-- > 0;) {
            const pollfd& from_client = fds[first_pair + 2 * k];
            const pollfd& from_server = fds[first_pair + 2 * k + 1];
            bool open = true;
            for (const pollfd* f : {&from_client, &from_server}) {
                if (!open || !f->revents) continue;
                // Whatever arrived on one socket of the pair goes to the other one.
                int to = f->fd == pairs_[k].client ? pairs_[k].server : pairs_[k].client;
                ssize_t n = ::recv(f->fd, buf, sizeof buf, 0);
                // End of stream, a read error or a failed write on either side ends the whole
                // pair, so a half-closed connection is not kept open.
                if (n <= 0 || !write_all(to, buf, static_cast<std::size_t>(n))) open = false;
            }
            if (!open) close_pair(k);
        }
        // fds[1] is the listener whenever listening_ is true; a command, which could change that,
        // has already gone back to the top of the loop. A pair added here is first polled in the
        // next round.
        if (listening_ && fds[1].revents) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(target_port_));
            if (server < 0 || ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1 ||
                ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                if (server >= 0) ::close(server);
                ::close(client);
                continue;
            }
            pairs_.push_back({client, server});
        }
    }
}

}  // namespace canvass::testing
