// Shared by the release tests: shell commands (openssl, unzip) and a release key made by openssl.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

namespace canvass::testing {

// Runs `cmd` through the shell and gives its standard output; fails the test on a non-zero exit.
inline std::string sh(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "could not run " << cmd;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    const int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    if (status) {
        *status = code;
    } else {
        EXPECT_EQ(code, 0) << cmd << "\n" << out;
    }
    return out;
}

inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// An Ed25519 key pair made by openssl in `dir`: key.pem (private) and the public key's 64 hex digits.
struct OpensslReleaseKey {
    std::filesystem::path dir;
    std::filesystem::path private_pem;
    std::string public_hex;

    explicit OpensslReleaseKey(const std::filesystem::path& folder, const std::string& name = "key")
        : dir(folder), private_pem(folder / (name + ".pem")) {
        std::filesystem::create_directories(dir);
        sh("openssl genpkey -algorithm ed25519 -out " + quoted(private_pem.string()));
        public_hex = sh("openssl pkey -in " + quoted(private_pem.string()) +
                        " -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
    }
    // Signature of the five-line text made by printf, in base64.
    std::string sign_lines(const std::string& product, const std::string& version, const std::string& file,
                           const std::string& sha, const std::string& size) const {
        const auto msg = dir / "msg.txt";
        sh("printf '%s\\n%s\\n%s\\n%s\\n%s' " + quoted(product) + " " + quoted(version) + " " + quoted(file) + " " +
           quoted(sha) + " " + quoted(size) + " > " + quoted(msg.string()));
        return sh("openssl pkeyutl -sign -rawin -inkey " + quoted(private_pem.string()) + " -in " +
                  quoted(msg.string()) + " | base64 -w0");
    }
    // Writes app/premises/release_pubkey.txt with `text` (the hex digits unless given).
    void install(const std::filesystem::path& app, const std::string& text = "") const {
        std::filesystem::create_directories(app / "premises");
        std::ofstream(app / "premises" / "release_pubkey.txt") << (text.empty() ? public_hex + "\n" : text);
    }
};

}  // namespace canvass::testing
