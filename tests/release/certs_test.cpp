// The station's certificate authority and server certificate, checked with the openssl tool:
// both profiles, name constraints in a verification, when a certificate is reused or issued anew,
// file modes, the .local name and the private addresses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/files.h"
#include "core/text.h"
#include "release/certs.h"
#include "release/release.h"
#include "release_support.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kStart = 1767225600.0;  // 2026-01-01T00:00:00Z

// Stands in for the computer's clock, name and network. The machine it returns points back at this
// object, so a later change to `host` or the clock is seen by it, and this object must outlive it.
struct FakeMachine {
    FakeClock clock{kStart};
    std::string host = "kiosk";
    release::Machine machine() {
        release::Machine m;
        m.clock = &clock;
        m.host_name = [this] { return host; };
        // With no route and no resolved names, addresses reach a certificate only through the
        // argument of ensure_certs.
        m.route_probe = [] { return std::optional<std::string>(); };
        m.resolve_host = [] { return std::vector<std::string>(); };
        return m;
    }
};

// A missing file reads as a marker text, so a deleted file compares as different instead of ending
// the test.
std::string read(const fs::path& p) { return core::read_file(p).value_or("<missing>"); }
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; }
std::string x509_text(const fs::path& p) { return sh("openssl x509 -noout -text -in " + quoted(p.string())); }

// The positions of `parts` in `text` rise in order (each one found).
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    // The search resumes after each match, so a text listed twice, such as the same name under
    // issuer and subject, must occur twice.
    std::size_t at = 0;
    for (const auto& p : parts) {
        const auto found = text.find(p, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\n" << text;
        at = found + p.size();
    }
}

TEST(StationAuthority, ProfilesAsOpensslShowsThem) {
    TempDir dir;
    FakeMachine fm;
    // Mixed case, a domain suffix and a first label of 36 characters show how the name is treated
    // in each certificate.
    fm.host = "Station-Computer-Community-Hall-East.lan";
    const auto paths = release::ensure_certs(dir.path(), std::vector<std::string>{"192.168.1.9"}, fm.machine());
    const auto tls = dir / "tls";

    const auto ca = x509_text(tls / "ca.pem");
    // The label is cut to 30 characters in the authority's name, ending in "Hal". Validity starts
    // a day before the clock's 2026-01-01 and ends 3650 days after it: ten years would be 3652
    // days with the leap days of 2028 and 2032, hence December 30.
    expect_in_order(ca, {"Version: 3", "Signature Algorithm: ecdsa-with-SHA256",
                         "Issuer: O = Tallyvox station, CN = Tallyvox station CA (Station-Computer-Community-Hal)",
                         "Not Before: Dec 31 00:00:00 2025 GMT", "Not After : Dec 30 00:00:00 2035 GMT",
                         "Subject: O = Tallyvox station, CN = Tallyvox station CA (Station-Computer-Community-Hal)",
                         "NIST CURVE: P-256",
                         "X509v3 Basic Constraints: critical", "CA:TRUE, pathlen:0",
                         "X509v3 Key Usage: critical", "Certificate Sign, CRL Sign",
                         "X509v3 Name Constraints: critical", "Permitted:", "IP:10.0.0.0/255.0.0.0",
                         "IP:172.16.0.0/255.240.0.0", "IP:192.168.0.0/255.255.0.0", "IP:127.0.0.0/255.0.0.0",
                         "DNS:local", "DNS:localhost", "X509v3 Subject Key Identifier:"});
    // Searching in order cannot show that something is absent, so the extensions that must not
    // appear are looked for separately.
    EXPECT_EQ(ca.find("Excluded"), std::string::npos);
    EXPECT_EQ(ca.find("Authority Key Identifier"), std::string::npos);
    EXPECT_EQ(ca.find("Subject Alternative Name"), std::string::npos);
    EXPECT_EQ(ca.find("Digital Signature"), std::string::npos);
    // Self-signed: it verifies with its own key.
    sh("openssl verify -CAfile " + quoted((tls / "ca.pem").string()) + " " + quoted((tls / "ca.pem").string()));
    // "serial=" is 7 characters, 20 octets are 40 hex digits, and the newline makes 48: the serial
    // number may have at most 20 octets.
    EXPECT_EQ(sh("openssl x509 -noout -serial -in " + quoted((tls / "ca.pem").string())).size() <= 48, true);

    const auto leaf = x509_text(paths.chain);
    // The server name keeps the whole label, in lower case, with .lan replaced by .local. It is
    // valid for 365 days from the clock, with the same day of slack before it. The given address
    // follows the fixed localhost, local name and loopback entries.
    expect_in_order(leaf, {"Version: 3", "Signature Algorithm: ecdsa-with-SHA256",
                           "Issuer: O = Tallyvox station, CN = Tallyvox station CA (Station-Computer-Community-Hal)",
                           "Not Before: Dec 31 00:00:00 2025 GMT", "Not After : Jan  1 00:00:00 2027 GMT",
                           "Subject: CN = station-computer-community-hall-east.local", "NIST CURVE: P-256",
                           "X509v3 Subject Alternative Name:",
                           "DNS:localhost, DNS:station-computer-community-hall-east.local, IP Address:127.0.0.1, "
                           "IP Address:192.168.1.9",
                           "X509v3 Basic Constraints: critical", "CA:FALSE", "X509v3 Key Usage: critical",
                           "Digital Signature, Key Agreement", "X509v3 Extended Key Usage:",
                           "TLS Web Server Authentication", "X509v3 Authority Key Identifier:"});
    EXPECT_EQ(leaf.find("Subject Key Identifier"), std::string::npos);
    EXPECT_EQ(leaf.find("pathlen"), std::string::npos);
    // The leaf's authority key identifier is the authority's own subject key identifier.
    auto ski = sh("openssl x509 -noout -ext subjectKeyIdentifier -in " + quoted((tls / "ca.pem").string()));
    auto aki = sh("openssl x509 -noout -ext authorityKeyIdentifier -in " + quoted(paths.chain.string()));
    // The tool prints a heading line before the value. Only the subject's value is trimmed to the
    // bare identifier, because it is then searched for inside the authority's line.
    ski = core::trim(ski.substr(ski.find('\n') + 1));
    aki = aki.substr(aki.find('\n') + 1);
    EXPECT_NE(aki.find(ski), std::string::npos) << ski << " / " << aki;
    // Method 1: SHA-1 of the 65 octets of the uncompressed point.
    auto digest = sh("openssl x509 -noout -pubkey -in " + quoted((tls / "ca.pem").string()) +
                     " | openssl pkey -pubin -outform DER | tail -c 65 | openssl dgst -sha1 -r | cut -c1-40");
    std::string colons;
    // Turns the 40 hex digits into the tool's form, so "ab12" becomes "AB:12". The size test keeps
    // a short or empty digest from being read past its end; the comparison below then fails.
    for (std::size_t i = 0; i + 1 < digest.size() && i < 40; i += 2) {
        colons += (i ? ":" : "");
        colons += static_cast<char>(std::toupper(digest[i]));
        colons += static_cast<char>(std::toupper(digest[i + 1]));
    }
    EXPECT_EQ(ski, colons);
}

TEST(StationAuthority, NameConstraintsHoldInVerification) {
    TempDir dir;
    FakeMachine fm;
    const auto tls = dir / "tls";
    const auto ca = quoted((tls / "ca.pem").string());
    const auto good = release::ensure_certs(dir.path(), std::vector<std::string>{"192.168.1.9"}, fm.machine());
    EXPECT_EQ(sh("openssl verify -CAfile " + ca + " " + quoted(good.chain.string())), good.chain.string() + ": OK\n");
    // The names and addresses are checked against the certificate as a client would when
    // connecting, beyond the check of the chain alone.
    for (const char* name : {"kiosk.local", "localhost"})
        sh("openssl verify -CAfile " + ca + " -verify_hostname " + name + " " + quoted(good.chain.string()));
    for (const char* ip : {"127.0.0.1", "192.168.1.9"})
        sh("openssl verify -CAfile " + ca + " -verify_ip " + ip + " " + quoted(good.chain.string()));

    // The same authority vouching for a public address or name fails on its constraints.
    TempDir other;
    fs::create_directories(other / "tls");
    // With the authority's files already in place, ensure_certs issues under that authority
    // instead of making a new one.
    for (const char* f : {"ca.key", "ca.pem", "ca.der.crt"}) fs::copy_file(tls / f, other / "tls" / f);
    // The public address is accepted at issue; it is the authority's own constraints that make the
    // verification fail.
    const auto public_ip = release::ensure_certs(other.path(), std::vector<std::string>{"8.8.8.8"}, fm.machine());
    int status = 0;
    const auto out = sh("openssl verify -CAfile " + ca + " " + quoted(public_ip.chain.string()) + " 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("permitted subtree violation"), std::string::npos) << out;
    const auto named = dir / "public-name.pem";
    // ensure_certs takes addresses but no foreign names, so the openssl tool signs this
    // certificate directly with the authority's key.
    sh("openssl req -new -x509 -days 30 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
       quoted((dir / "public-name.key").string()) + " -CA " + ca + " -CAkey " + quoted((tls / "ca.key").string()) +
       " -subj /CN=example.com -addext subjectAltName=DNS:example.com -out " + quoted(named.string()) + " 2>/dev/null");
    const auto out2 = sh("openssl verify -CAfile " + ca + " " + quoted(named.string()) + " 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out2.find("permitted subtree violation"), std::string::npos) << out2;

    // Two makings: new key, new serial, each valid from a day before until 3650 days after.
    TempDir a, b;
    // This writes straight into the given directory, without the tls subdirectory that
    // ensure_certs uses.
    release::_make_ca(a.path(), fm.machine());
    // Moving the clock a day moves both of the second authority's dates: 2026-01-02 less one day,
    // and plus 3650 days, which is 2035-12-31.
    fm.clock.advance(86400);
    release::_make_ca(b.path(), fm.machine());
    EXPECT_NE(read(a / "ca.key"), read(b / "ca.key"));
    auto serial = [](const fs::path& p) { return sh("openssl x509 -noout -serial -in " + quoted(p.string())); };
    EXPECT_NE(serial(a / "ca.pem"), serial(b / "ca.pem"));
    EXPECT_NE(x509_text(b / "ca.pem").find("Not Before: Jan  1 00:00:00 2026 GMT"), std::string::npos);
    EXPECT_NE(x509_text(b / "ca.pem").find("Not After : Dec 31 00:00:00 2035 GMT"), std::string::npos);
    // The DER copy is the same certificate.
    EXPECT_EQ(sh("openssl x509 -inform DER -in " + quoted((b / "ca.der.crt").string())), read(b / "ca.pem"));
}

// A snapshot of the server files, to tell a reuse (all equal) from a new issue.
struct ServerFiles {
    std::string chain, key, record;
    explicit ServerFiles(const fs::path& tls)
        : chain(read(tls / "server.pem")), key(read(tls / "server.key")), record(read(tls / "server.json")) {}
    // Compares the three texts together, so a change to any one of them counts as a new issue.
    bool operator==(const ServerFiles&) const = default;
};

// Each case issues once for two addresses, disturbs something, and calls again. The second call
// must either leave the server files exactly as they were or replace them.
TEST(ServerCertificate, ReusedOrIssuedAnew) {
    using Ips = std::vector<std::string>;
    struct Case {
        std::string name;
        std::function<void(FakeMachine&, const fs::path& tls)> before;  // after a first issue for {.9, .10}
        Ips ips;
        bool issued;
    };
    const Ips two = {"192.168.1.9", "192.168.1.10"};
    auto keep = [](FakeMachine&, const fs::path&) {};
    // The certificate runs 365 days, so after 334 days 31 are left and it is kept, and after 335
    // days 30 are left and it is replaced. The order of addresses does not matter, but a different
    // set does, even an empty one. A lost or damaged record also leads to a new issue, whereas the
    // DER copy can be restored without touching the server files.
    const Case cases[] = {
        {"same addresses", keep, two, false},
        {"reordered", keep, {"192.168.1.10", "192.168.1.9"}, false},
        {"none", keep, {}, true},
        {"one added", keep, {"192.168.1.9", "192.168.1.10", "10.0.0.5"}, true},
        {"31 days left", [](FakeMachine& m, const fs::path&) { m.clock.advance(334 * 86400.0); }, two, false},
        {"30 days left", [](FakeMachine& m, const fs::path&) { m.clock.advance(335 * 86400.0); }, two, true},
        {"host changed", [](FakeMachine& m, const fs::path&) { m.host = "kiosk2"; }, two, true},
        {"damaged record", [](FakeMachine&, const fs::path& t) { std::ofstream(t / "server.json") << "{\"ips\": ["; }, two,
         true},
        {"record deleted", [](FakeMachine&, const fs::path& t) { fs::remove(t / "server.json"); }, two, true},
        {"damaged chain", [](FakeMachine&, const fs::path& t) { std::ofstream(t / "server.pem") << "not pem"; }, two,
         true},
        {"key missing", [](FakeMachine&, const fs::path& t) { fs::remove(t / "server.key"); }, two, true},
        {"foreign key", [](FakeMachine&, const fs::path& t) { fs::copy_file(t / "ca.key", t / "server.key",
                                                                              fs::copy_options::overwrite_existing); },
         two, true},
        {"CA key missing", [](FakeMachine&, const fs::path& t) { fs::remove(t / "ca.key"); }, two, true},
        {"CA certificate missing", [](FakeMachine&, const fs::path& t) { fs::remove(t / "ca.pem"); }, two, true},
        {"leaf of an older authority", [](FakeMachine& m, const fs::path& t) { release::_make_ca(t, m.machine()); },
         two, true},
        {"DER deleted", [](FakeMachine&, const fs::path& t) { fs::remove(t / "ca.der.crt"); }, two, false},
        {"DER of another authority", [](FakeMachine& m, const fs::path& t) {
             // The other authority is needed just for its DER file, which is copied before its
             // directory goes away.
             TempDir other;
             release::_make_ca(other.path(), m.machine());
             fs::copy_file(other / "ca.der.crt", t / "ca.der.crt", fs::copy_options::overwrite_existing);
         }, two, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeMachine fm;
        const auto tls = dir / "tls";
        const auto first = release::ensure_certs(dir.path(), two, fm.machine());
        EXPECT_EQ(first.ips, two);
        // Taken before the disturbance, so a damaged file left in place would differ from it just
        // as a new one does. The checks after the comparison tell those two apart.
        const ServerFiles before(tls);
        const std::string ca_before = read(tls / "ca.pem");
        c.before(fm, tls);
        const auto got = release::ensure_certs(dir.path(), c.ips, fm.machine());
        // The result repeats the caller's order even when the certificate was reused and holds
        // another.
        EXPECT_EQ(got.ips, c.ips);  // as given, not sorted
        EXPECT_EQ(got.chain, tls / "server.pem");
        EXPECT_EQ(got.key, tls / "server.key");
        EXPECT_EQ(ServerFiles(tls) == before, !c.issued);
        // Whatever happened, the files now form a valid chain under the authority phones download.
        sh("openssl verify -CAfile " + quoted((tls / "ca.pem").string()) + " " + quoted(got.chain.string()));
        EXPECT_EQ(sh("openssl x509 -inform DER -in " + quoted((tls / "ca.der.crt").string())), read(tls / "ca.pem"));
        // The public key in the certificate must equal the one computed from the key file;
        // otherwise the server could not use the pair.
        EXPECT_EQ(sh("openssl x509 -noout -pubkey -in " + quoted(got.chain.string())),
                  sh("openssl pkey -pubout -in " + quoted(got.key.string())));
        // The expectation is read from the case's name: the two cases starting with "CA " and the
        // one replaced authority. Renaming a case can change what is checked here.
        const bool new_ca = c.name.starts_with("CA ") || c.name == "leaf of an older authority";
        EXPECT_EQ(read(tls / "ca.pem") != ca_before, new_ca);
        // The record holds the sorted addresses; the certificate keeps the order it was issued with.
        Ips sorted = c.ips;
        std::sort(sorted.begin(), sorted.end());
        const json record = json::parse(read(tls / "server.json"));
        EXPECT_EQ(record["ips"], json(sorted));
        if (c.issued) {
            std::string san = "DNS:localhost, DNS:" + release::_host_local(fm.host) + ", IP Address:127.0.0.1";
            for (const auto& ip : c.ips) san += ", IP Address:" + ip;
            // The newline in the search ends the list, so an extra address after the expected ones
            // would fail.
            EXPECT_NE(x509_text(got.chain).find(san + "\n"), std::string::npos) << x509_text(got.chain);
        }
    }
    // The record's exact text.
    TempDir dir;
    FakeMachine fm;
    release::ensure_certs(dir.path(), Ips{"192.168.1.9", "192.168.1.10"}, fm.machine());
    // Compared as text, so spacing and member order count too, which the parsed comparison above
    // does not see.
    EXPECT_EQ(read(dir / "tls" / "server.json"), R"({"ips": ["192.168.1.10", "192.168.1.9"], "host": "kiosk.local"})");
    // An address text that is no address ends the call.
    EXPECT_THROW(release::ensure_certs(dir.path(), Ips{"kiosk"}, fm.machine()), std::runtime_error);

    // An authority key that is not the authority certificate's (a making cut short after its key,
    // a partial restore): a certificate still good under the authority stays in use, and none is
    // issued that no phone could verify; the call fails and writes nothing.
    {
        TempDir mixed, other;
        const auto tls = mixed / "tls";
        release::ensure_certs(mixed.path(), two, fm.machine());
        release::_make_ca(other.path(), fm.machine());
        // The certificates still belong together; the authority's key alone is foreign, so the
        // existing leaf verifies but a new one would not.
        fs::copy_file(other / "ca.key", tls / "ca.key", fs::copy_options::overwrite_existing);
        const ServerFiles before(tls);
        EXPECT_NO_THROW(release::ensure_certs(mixed.path(), two, fm.machine()));
        EXPECT_TRUE(ServerFiles(tls) == before);
        try {
            // A changed address list forces a new issue, the step that needs the authority's key.
            // The same addresses just above did not reach it.
            release::ensure_certs(mixed.path(), Ips{"10.0.0.5"}, fm.machine());
            // Reached only if nothing was thrown. The catch is written out because the message is
            // checked as well as the type.
            ADD_FAILURE() << "a certificate was issued with a key that is not the authority's";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("ca.key is not the key of the authority certificate"),
                      std::string::npos)
                << e.what();
        }
        // The failure must come before the first write, leaving the old chain, key and record in
        // use.
        EXPECT_TRUE(ServerFiles(tls) == before);
        sh("openssl verify -CAfile " + quoted((tls / "ca.pem").string()) + " " + quoted((tls / "server.pem").string()));
    }
}

// The two keys must be 0600 under either mask. The other files follow the mask: 0644 stays 0644
// under 022 and becomes 0600 under 077.
TEST(ServerCertificate, FileModesUnderEitherMask) {
    for (const mode_t mask : {mode_t(022), mode_t(077)}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        FakeMachine fm;
        // The mask belongs to the whole process, so the old one is put back right after the call,
        // before anything else creates files.
        const mode_t old = ::umask(mask);
        release::ensure_certs(dir.path(), std::vector<std::string>{}, fm.machine());
        ::umask(old);
        const auto tls = dir / "tls";
        EXPECT_EQ(mode_of(tls / "ca.key"), 0600u);
        EXPECT_EQ(mode_of(tls / "server.key"), 0600u);
        for (const char* f : {"ca.pem", "ca.der.crt", "server.pem"}) EXPECT_EQ(mode_of(tls / f), 0644u & ~mask) << f;
        // The record starts from 0666 instead of 0644, but under these two masks the result is the
        // same, 0644 or 0600.
        EXPECT_EQ(mode_of(tls / "server.json"), 0666u & ~mask);
        // No temporary file is left beside them.
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(tls)) ++n;
        // The six are the authority's key, certificate and DER copy, and the server's chain, key
        // and record.
        EXPECT_EQ(n, 6u);
    }
    // A private write over a wider file leaves it owner-only with only the new content.
    TempDir dir;
    // The old content is longer than the new, so a write that did not shorten the file would leave
    // a tail behind.
    std::ofstream(dir / "k") << "old content, longer";
    fs::permissions(dir / "k", fs::perms(0644));
    // The last argument asks for a private file. The existing 0644 must not survive, although
    // opening an existing file does not change its mode.
    release::_write(dir / "k", "new", true);
    EXPECT_EQ(mode_of(dir / "k"), 0600u);
    EXPECT_EQ(read(dir / "k"), "new");
}

TEST(StationAuthority, LoadingReportsWhatIsWrong) {
    TempDir dir, other;
    FakeMachine fm;
    release::_make_ca(dir.path(), fm.machine());
    release::_make_ca(other.path(), fm.machine());
    EXPECT_NO_THROW(release::_load_ca(dir.path()));
    // The directory now holds a key and a certificate from different makings. Loading accepts
    // that; ensure_certs is where such a pair is refused, at the time of issue.
    fs::copy_file(other / "ca.pem", dir / "ca.pem", fs::copy_options::overwrite_existing);
    EXPECT_NO_THROW(release::_load_ca(dir.path()));  // from two makings: not compared here
    std::ofstream(dir / "ca.key") << "not a key";
    EXPECT_THROW(release::_load_ca(dir.path()), std::runtime_error);
    // The key beside it is still good, so the error can come only from the missing certificate.
    fs::remove(other / "ca.pem");
    EXPECT_THROW(release::_load_ca(other.path()), std::runtime_error);
}

TEST(StationAddresses, PrivateAddressesAndLocalName) {
    // The part before the first dot is put in lower case, characters other than ASCII letters,
    // digits and hyphens are dropped, and hyphens at the ends are removed. "Kiosk_PC-3.lan" thus
    // gives kioskpc-3, and the two bytes of the u-umlaut vanish to leave "bro". If nothing
    // remains, the name is station.
    const std::pair<std::string, std::string> names[] = {
        {"Kiosk_PC-3.lan", "kioskpc-3.local"}, {"-Kiosk-", "kiosk.local"}, {"STATION-07", "station-07.local"},
        {"B\xc3\xbcro", "bro.local"},          {"___", "station.local"},    {"...", "station.local"},
        {"", "station.local"},
    };
    for (const auto& [host, local] : names) EXPECT_EQ(release::_host_local(host), local) << host;

    struct Case {
        std::optional<std::string> probe;
        std::vector<std::string> resolved;
        bool fail;
        std::vector<std::string> expected;
    };
    // The first case merges the probed address with the resolved ones, which already contain it,
    // and lists it once. Loopback, 169.254 and 100.64 addresses are left out. The second tests the
    // edges of the 172.16 to 172.31 range and passes over "kiosk", which is no address.
    const Case cases[] = {
        {"192.168.1.9",
         {"192.168.1.10", "127.0.0.1", "169.254.10.2", "100.64.0.7", "10.0.0.5", "192.168.1.9"},
         false,
         {"10.0.0.5", "192.168.1.10", "192.168.1.9"}},
        {std::nullopt, {"172.16.0.1", "172.31.255.254", "172.15.0.1", "172.32.0.1", "8.8.8.8", "kiosk"}, false,
         {"172.16.0.1", "172.31.255.254"}},
        {std::nullopt, {}, true, {}},
    };
    for (const auto& c : cases) {
        release::Machine m;
        // In the failing case both lookups throw, and the result must be an empty list, not an
        // error.
        m.route_probe = [&c]() -> std::optional<std::string> {
            if (c.fail) throw std::runtime_error("no route");
            return c.probe;
        };
        m.resolve_host = [&c] {
            if (c.fail) throw std::runtime_error("name does not resolve");
            return c.resolved;
        };
        EXPECT_EQ(release::lan_ips(m), c.expected);
    }
    // The computer's own: never loopback, never public, sorted and unique.
    const auto mine = release::lan_ips();
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    // Filtering the list again must change nothing, which shows that each address in it is
    // private.
    EXPECT_EQ(release::private_ipv4(mine), mine);
}

}  // namespace
}  // namespace canvass::testing
