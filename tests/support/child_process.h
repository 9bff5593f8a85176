// A program run as a child of the test (posix_spawn), with the test's environment minus the
// names it is told to drop, plus its own settings; killed with SIGKILL and reaped when asked or
// when it goes.
#pragma once
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace canvass::testing {

struct Child {
    std::atomic<pid_t> pid{-1};

    // `env` ("NAME=value") wins over the inherited variable of the same name; inherited
    // variables that begin with one of `drop` are left out.
    void start(const std::filesystem::path& exe, const std::vector<std::string>& env,
               const std::vector<std::string>& drop = {}) {
        std::vector<std::string> all = env;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            bool keep = true;
            for (const auto& prefix : drop) keep = keep && kv.rfind(prefix, 0) != 0;
            for (const auto& own : env) keep = keep && kv.rfind(own.substr(0, own.find('=') + 1), 0) != 0;
            if (keep) all.push_back(kv);
        }
        std::vector<char*> envp;
        for (auto& s : all) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string path = exe.string();
        char* argv[] = {path.data(), nullptr};
        pid_t p = -1;
        ASSERT_EQ(posix_spawn(&p, path.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        pid = p;
    }
    void kill9() {
        const pid_t p = pid.exchange(-1);
        if (p > 0) {
            ::kill(p, SIGKILL);
            int status = 0;
            ::waitpid(p, &status, 0);
        }
    }
    ~Child() { kill9(); }
};

}  // namespace canvass::testing
