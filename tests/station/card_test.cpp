// The station card: the QR code holds exactly the address (read back by a real decoder from
// the rendered SVG), the page escapes what it shows, and --open hands over one file address.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/files.h"
#include "station/card.h"
#include "station/commands.h"
#include "station_fixture.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;

// Gives back what cmd prints on standard output, so a caller that wants the errors too must
// redirect them inside cmd. When popen fails, *status is not touched, which is why decoded starts
// it at -1 and not at 0.
std::string shell(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    *status = ::pclose(p);
    return out;
}

// The QR code of the written card, rendered on white and decoded.
std::string decoded(const StationFixture& fx, const std::string& page) {
    const auto from = page.find("<svg");
    const auto to = page.find("</svg>");
    EXPECT_NE(from, std::string::npos);
    const fs::path svg = fx.dir.path() / "qr.svg", png = fx.dir.path() / "qr.png";
    // The closing tag is six characters long, so to + 6 - from takes the whole element. The stream
    // is a temporary: it is flushed and closed at the end of this statement, before rsvg-convert
    // reads the file.
    std::ofstream(svg) << page.substr(from, to + 6 - from);
    int status = -1;
    shell("rsvg-convert -b white -o '" + png.string() + "' '" + svg.string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0);
    std::string text = shell("zbarimg --quiet --raw '" + png.string() + "' 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    // zbarimg ends a raw result with a line break that is not part of the address. Only one is
    // taken off, so a stray one inside the code would still show.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(StationCard, TheCodeHoldsExactlyTheAddress) {
    // The second address has & and <, which the page must escape for display while the QR code
    // must hold them raw.
    for (const std::string address : {"https://kibera.example/", "https://app.example/s?a=1&b=2#x<y"}) {
        StationFixture fx;
        const auto path = station::write_card(fx.s, address);
        ASSERT_EQ(path, fx.s.f.card.string());
        const auto page = *core::read_file(path);
        EXPECT_EQ(decoded(fx, page), address);
        // The mask keeps only the read, write and execute bits, so the card must be exactly 0600.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(fx.out.str(), "Station card written:  " + path + "\nOpen it in a browser and print it (Ctrl+P).\n");
    }
}

// One fixture, three rounds: the name comes from the info file, then from the link, then from
// neither. Each round writes the card again and reads it afresh.
TEST(StationCard, NamesAreEscapedAndTheDotNeedsACode) {
    StationFixture fx;
    fs::create_directories(fx.s.f.data);
    std::ofstream(fx.s.f.info_file) << R"({"name": "Tom & Jerry <School>"})";
    auto page = *core::read_file(station::write_card(fx.s, "https://a.example/?x=1&y=2"));
    EXPECT_NE(page.find("<title>Tallyvox - Tom &amp; Jerry &lt;School&gt;</title>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"sub\">Tom &amp; Jerry &lt;School&gt;</div>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"addr\">https://a.example/?x=1&amp;y=2</div>"), std::string::npos);
    EXPECT_EQ(page.find("&middot;"), std::string::npos);

    // The info file is still there, so this also shows that the link's station name wins over it.
    // The empty station_url counts as missing and app_url takes its place.
    std::ofstream(fx.s.f.link) << R"({"station": {"code": "KE-1", "name": "Kibera"}, "station_url": "",)"
                                  R"( "app_url": "https://app.example/"})";
    page = *core::read_file(station::write_card(fx.s));
    EXPECT_NE(page.find("<div class=\"sub\">Kibera &middot; station KE-1</div>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"addr\">https://app.example/</div>"), std::string::npos);
    EXPECT_EQ(decoded(fx, page), "https://app.example/");

    fs::remove(fx.s.f.info_file);
    fs::remove(fx.s.f.link);
    page = *core::read_file(station::write_card(fx.s, "https://a.example/"));
    EXPECT_NE(page.find("<div class=\"sub\">Polling station</div>"), std::string::npos);
}

TEST(StationCard, OpenPassesOneFileAddressOnlyWhenWritten) {
    StationFixture fx;
    station::cmd_card(fx.s, {std::nullopt, true});
    EXPECT_EQ(fx.out.str(), "No station address yet. Connect to headquarters first, or:  station card --address https://...\n");
    EXPECT_TRUE(fx.platform.opened.empty());
    EXPECT_FALSE(fs::exists(fx.s.f.card));
    EXPECT_EQ(station::write_card(fx.s, "", true), "");
    station::cmd_card(fx.s, {std::string("https://a.example/"), true});
    // Comparing the whole list also proves that the two attempts without an address, both asked to
    // open, added nothing to it.
    EXPECT_EQ(fx.platform.opened, std::vector<std::string>{"file://" + fx.s.f.card.string()});
}

}  // namespace
}  // namespace canvass::testing
