/*
 * Streams large POST bodies over raw loopback sockets, many at once if asked, and sorts the heads
 * of the answers by status. Each client thread runs `stream_body`, which sends one shared block
 * over and over while watching for an early answer, as a server may refuse a body long before its
 * end. Two further functions read and reset the memory figures that Linux keeps in /proc for a
 * process.
 */
#include "support/upload_storm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace canvass::testing {
namespace {

// 64 KiB of a body, framed as a chunk of a chunked one unless it has a declared length.
std::string upload_block(bool declared) {
    std::string data(0x10000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    // The chunk size is hexadecimal: 10000 is 65536 bytes. With its framing the block is 65545
    // bytes long.
    return declared ? data : "10000\r\n" + data + "\r\n";
}

std::string stream_body(int port, const std::string& path, const std::string& block, std::uint64_t total,
                        bool declared) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                             (declared ? "Content-Length: " + std::to_string(total) : std::string("Transfer-Encoding: chunked")) +
                             "\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
        ::close(fd);
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    std::uint64_t sent = 0;
    std::size_t at = 0;
    std::string answer;
    bool sending = true;
    while (std::chrono::steady_clock::now() < deadline) {
        if (sending && sent >= total) {
            sending = false;
            // The empty chunk ends a chunked body. From here POLLOUT is no longer asked for, or
            // poll would return at once on a writable socket instead of waiting for the answer.
            if (!declared) (void)::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
        }
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        // The one-second limit brings the loop back to check the deadline even when the socket
        // stays silent.
        if (::poll(&p, 1, 1000) <= 0) continue;
        // Reading comes before writing, so an answer that arrives in the middle of the body stops
        // the upload.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
            if (answer.find("\r\n\r\n") != std::string::npos || n == 0 || (n < 0 && errno != EAGAIN)) break;
            continue;
        }
        if (p.revents & POLLOUT) {
            // A declared length ends within its last block.
            const std::size_t end =
                declared ? static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - sent)) : block.size();
            const ssize_t n = ::send(fd, block.data() + at, end - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) sending = false;  // the server closed; its answer may be waiting
            if (n <= 0) continue;
            // `at` remembers the place within the block after a partial send; `sent` grows only
            // when a block is complete.
            at += static_cast<std::size_t>(n);
            if (at == end) {
                at = 0;
                sent += end;
            }
        }
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n\r\n"));
}

}  // namespace

std::string stream_upload(int port, const std::string& path, std::uint64_t total) {
    return stream_body(port, path, upload_block(false), total, false);
}

StormAnswers upload_storm(int port, const std::string& path, int uploads, std::uint64_t each, bool declared) {
    const std::string block = upload_block(declared);
    std::vector<std::string> answers(static_cast<std::size_t>(uploads));
    std::vector<std::thread> clients;
    // The vector has its full size before any thread starts and each thread writes only its own
    // element, so no lock is needed; the answers are read after all joins.
    for (std::size_t i = 0; i < answers.size(); ++i)
        clients.emplace_back([&, i] { answers[i] = stream_body(port, path, block, each, declared); });
    for (auto& t : clients) t.join();
    StormAnswers out;
    for (const auto& a : answers) {
        if (a.starts_with("HTTP/1.1 200 ")) {
            ++out.ok;
        } else if (a.starts_with("HTTP/1.1 413 ")) {
            ++out.too_large;
        } else if (a.starts_with("HTTP/1.1 503 ") && a.find("\r\nRetry-After: ") != std::string::npos) {
            // A 503 without Retry-After falls through to the other answers, as does an empty
            // answer.
            ++out.busy;
        } else if (out.other++ == 0) {
            out.first_other = a;
        }
    }
    return out;
}

long status_bytes(pid_t pid, const std::string& field) {
    std::ifstream status(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1)) * 1024;
    return -1;
}

void reset_peak(pid_t pid) {
    std::ofstream(pid > 0 ? "/proc/" + std::to_string(pid) + "/clear_refs" : std::string("/proc/self/clear_refs")) << "5";
}

}  // namespace canvass::testing
