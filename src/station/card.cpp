/*
 * Turns a station's address into a printable HTML page with a QR code and keeps it in the card
 * file. The address comes from the caller or from what is saved on this computer. It is drawn as
 * SVG, set into the page with the station's name and code, and written in one go. An empty path
 * coming back means that no card was made.
 */
#include "station/card.h"

#include <memory>
#include <stdexcept>

#include <qrencode.h>

#include "core/text.h"
#include "station/commands.h"
#include "station/links.h"
#include "station/settings_files.h"
#include "station/system.h"

namespace canvass::station {

namespace {

constexpr int kScale = 8;
constexpr int kQuiet = 2;

}  // namespace

std::string qr_svg(const std::string& text) {
    // Version 0 lets libqrencode pick the smallest symbol that fits. The pointer frees the symbol
    // on each way out, also when building the text throws.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_M),
        QRcode_free);
    if (!code) throw std::runtime_error("The address is too long for a QR code.");
    const int w = code->width;
    // The margin counts on both sides: 25 modules give (25 + 2 * 2) * 8 = 232 units.
    const int size = (w + 2 * kQuiet) * kScale;
    // One module's square after its corner: right, down, back left.
    const std::string side = std::to_string(kScale);
    // Relative path commands, h8v8h-8z, so one text serves each dark module after its own M.
    std::string module = "h";
    module.append(side).append("v").append(side).append("h-").append(side).append("z");
    std::string path;
    for (int y = 0; y < w; ++y) {
        for (int x = 0; x < w; ++x) {
            // Just the lowest bit says dark; libqrencode keeps other marks in the higher bits, so
            // testing the whole byte would darken light modules.
            if (code->data[y * w + x] & 1) {
                path += 'M';
                // Shifted by the quiet zone: module 0 starts at 16, module 1 at 24.
                path += std::to_string((x + kQuiet) * kScale);
                path += ' ';
                path += std::to_string((y + kQuiet) * kScale);
                path += module;
            }
        }
    }
    const std::string n = std::to_string(size);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + n + "\" height=\"" + n + "\" viewBox=\"0 0 " + n +
           " " + n + "\"><path fill=\"#0D1220\" d=\"" + path + "\"/></svg>";
}

std::string write_card(const Station& s, const std::string& given, bool quiet) {
    const auto link = jload(s.f.link);
    const auto facts = info(s.f);
    const std::string address = given.empty() ? canvasser_address(s.f) : given;
    if (address.empty()) {
        if (!quiet) s.say("No station address yet. Connect to headquarters first, or:  station card --address https://...");
        return "";
    }
    // With no link or no station in it, the empty object lets the name fall through to the
    // install's facts and then to the fixed text.
    const auto station = link.is_object() && link.contains("station") ? link["station"] : nlohmann::json::object();
    std::string name = text_member(station, "name");
    if (name.empty()) name = text_member(facts, "name");
    if (name.empty()) name = "Polling station";
    const std::string code = text_member(station, "code");

    // The code takes the raw address, the page the escaped one; escaping first would change what a
    // phone scans. A throw here comes before the write, so an earlier card stays as it was.
    const std::string svg = qr_svg(address);
    const std::string n = core::html_escape(name);
    std::string page =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>Tallyvox - " + n + "</title>\n<style>\n"
        "@page{size:A4;margin:14mm}\n"
        "body{font-family:system-ui,\"Segoe UI\",Arial,sans-serif;color:#0D1220;max-width:720px;margin:0 auto;padding:28px}\n"
        ".top{background:#D9A441;border-radius:16px;padding:22px 28px}\n"
        ".top h1{font-size:42px;margin:0}\n"
        ".sub{font-size:20px;margin-top:6px}\n"
        ".qr{display:flex;gap:28px;align-items:center;margin:26px 0}\n"
        ".qr svg{width:260px;height:260px;flex-shrink:0}\n"
        ".addr{font-size:26px;font-weight:700;word-break:break-all}\n"
        "ol{font-size:20px;line-height:1.6;padding-left:26px}\n"
        ".note{background:#FBF1D4;border-radius:12px;padding:14px 18px;font-size:17px}\n"
        "</style></head><body>\n"
        "<div class=\"top\"><h1>Tallyvox</h1><div class=\"sub\">" + n +
        (code.empty() ? std::string() : " &middot; station " + core::html_escape(code)) + "</div></div>\n"
        "<div class=\"qr\">" + svg + "<div><div>Open on your phone:</div><div class=\"addr\">" + core::html_escape(address) +
        "</div></div></div>\n"
        "<ol>\n"
        "<li>Scan the code or type the address. Tap <b>Register here</b>.</li>\n"
        "<li>Headquarters phones you to check it is you, then gives you a code.</li>\n"
        "<li>Enter the code, sign in, and tap <b>Install app</b> to keep it on your phone.</li>\n"
        "<li>Download your turf once while you have signal. After that it works with no signal.</li>\n"
        "</ol>\n"
        "<div class=\"note\">Uses very little mobile data. The first install is about 6 MB, so do it on signal.</div>\n"
        "</body></html>\n";
    write_private(s.f.card, page);
    if (!quiet) {
        s.say("Station card written:  " + s.f.card.string());
        s.say("Open it in a browser and print it (Ctrl+P).");
    }
    return s.f.card.string();
}

// A missing and an empty --address mean the same: write_card looks up the canvasser address.
void cmd_card(const Station& s, const CardArgs& a) {
    const std::string path = write_card(s, a.address.value_or(""), false);
    if (!path.empty() && a.open) s.platform.open_in_browser("file://" + path);
}

}  // namespace canvass::station
