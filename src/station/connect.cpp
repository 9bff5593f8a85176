/*
 * Joins this computer to headquarters and undoes it again. A request is sent and its identifier
 * and secret are kept in a pending file; status asks about it with them, and a one-time code
 * exchanges them for a computer key. That exchange writes the link file and the sending settings,
 * adopts the campaign's name, drops the pending file and restarts the service. Forgetting removes
 * both files and the settings. The link and pending files are the state these steps share, so each
 * step first checks which of them exist or can be used.
 */
#include "station/connect.h"

#include <cctype>
#include <filesystem>

#include "core/json_text.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "core/url.h"
#include "identity/typed_id.h"
#include "runtime/local_db.h"
#include "station/card.h"
#include "station/commands.h"
#include "station/install.h"
#include "station/links.h"
#include "station/service.h"
#include "station/settings_files.h"

namespace canvass::station {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoRequestYet = "There is no request on this computer. Make one first:  station connect request ...";

std::string local_now(const Station& s) { return core::format_local(s.clock.now(), "%Y-%m-%dT%H:%M:%S"); }

// A token headquarters handed out that goes back into a URL path or a header: printable ASCII
// without blanks.
bool token_text(const std::string& t) {
    if (t.empty()) return false;
    for (unsigned char c : t) {
        // Refuses blanks, control characters, DEL and bytes from 0x80 up. A line break in the
        // secret would otherwise end its header early.
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return true;
}

// Stricter than token_text: letters, digits, dash and underscore. A dot fails, so the secret part
// of a computer key cannot hold a second separator.
bool url_safe_secret(const std::string& t) {
    if (t.empty()) return false;
    for (unsigned char c : t) {
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

// A missing key passes like null; a number, list or object does not.
bool text_or_null(const nlohmann::ordered_json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() || it->is_string();
}

// Gives an explicit null for a missing key, so the saved link has the same members whatever
// headquarters left out.
nlohmann::ordered_json text_or_null_value(const nlohmann::ordered_json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return *it;
}

bool option_given(const std::optional<std::string>& o) { return o && !o->empty(); }

}  // namespace

// Returns the address trimmed and without trailing slashes, since callers append paths that begin
// with one. Plain http is accepted for a loopback host, or for other hosts when insecure is set.
std::string check_platform(const Station& s, const std::optional<std::string>& address, bool insecure) {
    std::string a = core::trim(address.value_or(""));
    while (!a.empty() && a.back() == '/') a.pop_back();
    bool loopback = false;
    if (a.starts_with("http://") || a.starts_with("https://")) {
        const auto parts = core::split_url(a);
        // The tests run left to right, so an address that could not be split is never looked into
        // and simply does not count as loopback.
        loopback = parts && parts->has_authority && core::is_loopback_host(parts->host);
    }
    if (!a.starts_with("https://") && !loopback && !insecure)
        s.die("The headquarters address must start with https:// so the request and your key are not sent in the open.");
    // Still applied when insecure is set: that flag lifts the demand for https, not the check of
    // the address itself.
    if (!valid_url(a)) s.die("Give the headquarters address, for example  --platform https://hq.tallyvox.example");
    return a;
}

void connect_request(const Station& s, const std::optional<std::string>& address, const std::string& officer,
                     const std::string& phone, const std::string& station_code, const std::string& role,
                     bool insecure) {
    // Just a link blocks a new request; one that is still pending does not.
    if (fs::exists(s.f.link))
        s.die("This computer is already connected to headquarters. To start again run:  station connect forget");
    const std::string platform = check_platform(s, address, insecure);
    // The name given at install wins; the host name stands in when there is none.
    std::string computer = text_member(info(s.f), "name");
    if (computer.empty()) computer = s.platform.host_name();
    nlohmann::ordered_json body;
    body["officer_name"] = officer;
    body["officer_phone"] = phone;
    body["officer_role"] = role;
    body["station_code"] = station_code;
    body["computer_name"] = computer;
    const HqAnswer r = http(s, "POST", platform + "/api/v2/premises/requests", body);
    // Anything but 201 Created is a refusal and leaves the pending file untouched.
    if (r.status != 201) s.die(refusal_text(r));
    const std::string tid = text_member(r.body, "request_tid");
    const std::string secret = text_member(r.body, "request_secret");
    const std::string read_back = text_member(r.body, "read_back");
    // Checked before saving because connect_status later puts the identifier into a URL and the
    // secret into a header, and the officer has to read the words out. A request without them
    // could not be followed up.
    if (!token_text(tid) || !token_text(secret) || read_back.empty())
        s.die("Headquarters accepted the request but its answer lacks the request's identifier, secret or read-back "
              "words, so nothing was saved. Try again, or tell headquarters.");
    nlohmann::ordered_json pending;
    // The address is kept with the request, so status and code go to the same headquarters without
    // asking for it again.
    pending["platform"] = platform;
    pending["request_tid"] = tid;
    pending["request_secret"] = secret;
    pending["read_back"] = read_back;
    pending["station_code"] = station_code;
    pending["officer"] = officer;
    pending["at"] = local_now(s);
    write_private(s.f.pending, core::py_dumps(pending));
    s.say();
    s.say("  Your request was sent to headquarters.");
    s.say("  When the admin phones you, read out these three words:   " + read_back);
    s.say("  They will give you a one-time code. Then run:   station connect code");
    s.say("  (To see whether it was approved:   station connect status)");
    s.say();
}

void connect_status(const Station& s) {
    const auto link = jload(s.f.link);
    // A link settles the matter without asking headquarters. An empty or non-object result counts
    // as no link, and the pending request is looked at next.
    if (link.is_object() && !link.empty()) {
        const auto station = link.contains("station") ? link["station"] : nlohmann::json::object();
        s.say("Connected to headquarters (" + text_member(link, "platform") + ") as " +
              text_member(link, "computer_tid") + ", station " + text_member(station, "code") + " - " +
              text_member(station, "name") + ".");
        return;
    }
    const auto pending = jload(s.f.pending);
    if (!pending.is_object() || pending.empty()) {
        s.say("Not connected, and no request has been made. Start with:  station connect request ...");
        return;
    }
    const std::string platform = text_member(pending, "platform");
    const std::string tid = text_member(pending, "request_tid");
    const std::string secret = text_member(pending, "request_secret");
    // Tested again although connect_request checked them, since the file may have changed on disk
    // since then.
    if (platform.empty() || !token_text(tid) || !token_text(secret))
        s.die("The saved request (pending-link.json) is damaged. Start again with: station connect forget, then "
              "connect request.");
    // token_text lets a question mark through, which would start a query if it were not encoded.
    // The secret goes in a header and so stays out of the URL.
    const HqAnswer r = http(s, "GET", platform + "/api/v2/premises/requests/" + core::percent_encode(tid), std::nullopt,
                            {{"X-Request-Secret", secret}});
    if (r.status != 200) {
        s.say("Headquarters does not know this request any more. Make a new one with: station connect forget, then "
              "connect request.");
        return;
    }
    // The status word is headquarters' own and is printed as it came; a word not known below gets
    // no advice, just a blank line.
    const std::string status = text_member(r.body, "status");
    s.say("Request status: " + status + "   (read-back words: " + text_member(pending, "read_back") + ")");
    if (status == "pending") {
        s.say("Waiting for the admin to check you and approve. Keep your phone on.");
    } else if (status == "approved") {
        s.say("Approved. Ask the admin for the code, then run:  station connect code");
    } else if (status == "rejected") {
        const std::string reason = text_member(r.body, "reason");
        s.say("Not approved" + (reason.empty() ? std::string(".") : ": " + reason) + " Contact headquarters.");
    } else if (status == "expired") {
        s.say("The code expired. Ask the admin to issue a new one, then run:  station connect code");
    } else if (status == "linked") {
        s.say("Connected.");
    } else {
        s.say();
    }
}

// Returns nothing when the answer can be used, otherwise the words that connect_code puts into its
// message. It runs before anything is written, and connect_code reads members without further
// checks because of it.
std::optional<std::string> link_answer_problem(const nlohmann::ordered_json& answer) {
    if (!answer.is_object()) return "the answer is not an object";
    const std::string tid = text_member(answer, "computer_tid");
    // The prefix has 9 characters and 22 must follow, 31 in all. A wrong prefix leaves the suffix
    // empty, so the length test refuses it too.
    const std::string suffix = tid.starts_with("computer_") ? tid.substr(9) : "";
    bool tid_ok = suffix.size() == 22;
    for (char c : suffix) tid_ok = tid_ok && identity::is_suffix_char(c);
    if (!tid_ok) return "no computer identifier";
    const std::string key = text_member(answer, "computer_key");
    // The key must be this computer's identifier, a dot and a secret. With a 31-character
    // identifier the secret starts at position 32, and an empty one is refused.
    if (!key.starts_with(tid + ".") || !url_safe_secret(key.substr(tid.size() + 1))) return "no usable computer key";
    auto station = answer.find("station");
    auto is_text = [&](const char* k) { return station->contains(k) && station->at(k).is_string(); };
    // The order matters: is_text goes through the iterator, so a missing or non-object station has
    // to be ruled out first.
    if (station == answer.end() || !station->is_object() || !is_text("code") || !is_text("name"))
        return "no station code and name";
    // These three are optional, but a wrong type is refused here rather than mistaken later for a
    // value that was not sent.
    for (const char* k : {"campaign", "app_url", "station_url"}) {
        if (!text_or_null(answer, k)) return std::string("a ") + k + " that is not a text";
    }
    return std::nullopt;
}

// Everything that can refuse without headquarters comes first: the pending request, the typed code
// and the settings file. The link and settings are written once the answer has passed its checks,
// and the restart comes last so that the app starts with all of it in place.
void connect_code(const Station& s, const std::optional<std::string>& code) {
    const auto pending = jload(s.f.pending);
    if (!pending.is_object() || pending.empty()) s.die(kNoRequestYet);
    std::string typed = core::trim(code.value_or(""));
    if (typed.empty()) typed = core::trim(s.console.ask("Type the code headquarters gave you (like ABCDE-FGHJK): "));
    if (typed.empty()) s.die("A code is needed.");
    const std::string platform = text_member(pending, "platform");
    // Presence is enough here, without token_text, since both values travel in a JSON body. It
    // also guarantees that the members read from pending below exist.
    if (platform.empty() || text_member(pending, "request_tid").empty() || text_member(pending, "request_secret").empty())
        s.die("The saved request (pending-link.json) is damaged. Start again with: station connect forget, then "
              "connect request.");
    // The code is spent at headquarters once it is answered: a settings file that could not be
    // rewritten afterwards would leave a link without its computer key.
    check_env(read_env(s.f.env_file));
    nlohmann::ordered_json body;
    body["request_tid"] = pending["request_tid"];
    body["request_secret"] = pending["request_secret"];
    body["code"] = typed;
    const HqAnswer r = http(s, "POST", platform + "/api/v2/premises/link", body);
    if (r.status != 200) s.die(refusal_text(r));
    if (auto problem = link_answer_problem(r.body)) {
        s.die("Headquarters' answer cannot be used here (" + *problem +
              "), so nothing was written. Tell headquarters; to start again run:  station connect forget, then "
              "connect request.");
    }
    const auto& a = r.body;
    const std::string tid = a["computer_tid"];
    nlohmann::ordered_json station;
    // Just these two members are kept, so anything else headquarters sends about the station is
    // not saved.
    station["code"] = a["station"]["code"];
    station["name"] = a["station"]["name"];
    nlohmann::ordered_json link;
    link["v"] = 1;
    link["platform"] = platform;
    link["computer_tid"] = tid;
    link["station"] = station;
    link["app_url"] = text_or_null_value(a, "app_url");
    link["station_url"] = text_or_null_value(a, "station_url");
    link["linkedAt"] = local_now(s);
    // From here on status reports a connection and a new request is refused until connect forget.
    write_private(s.f.link, core::py_dumps(link));

    EnvMap env = read_env(s.f.env_file);
    env.set("URNWELL_URL", platform);
    // The key goes into the settings file alone; the link file holds the identifier but not the
    // key.
    env.set("URNWELL_SYNC_SECRET", a["computer_key"].get<std::string>());
    env.set("SYNC_PATH", SYNC_PATH);
    env.set("DOORSTEAD_DEVICE_ID", tid);
    // connect_forget erases what LINK_KEYS lists, so a setting added here has to be listed there
    // too if it should go with the link.
    env.set("APPROVAL_AUTHORITY", "urnwell");
    env.set("APPLICATIONS_PATH", "/api/v2/premises/applications");
    write_env(s.f, env);

    const std::string adopted = adopt_campaign_name(s, text_member(a, "campaign"));
    std::error_code ec;
    // Dropped after the link and settings are written. A failure to remove it is ignored, because
    // connect_status looks at the link first.
    fs::remove(s.f.pending, ec);

    const std::string code_text = station["code"], name_text = station["name"];
    s.say();
    s.say("  Connected to headquarters as station " + code_text + " - " + name_text + ".");
    s.say("  This computer now sends what is recorded to headquarters whenever it is online.");
    if (!adopted.empty()) {
        s.say("  Canvassers here belong to the campaign \"" + adopted +
              "\". New canvassers are approved by headquarters: they get a code by phone.");
    } else {
        s.say("  Headquarters has not named a campaign for this station yet. Ask them to, or canvassers cannot be "
              "activated.");
    }
    // The station's own address is preferred, then the general one; either may be null, which
    // reads as empty.
    std::string address = text_member(a, "station_url");
    if (address.empty()) address = text_member(a, "app_url");
    s.say();
    if (!address.empty()) {
        s.say("  Canvassers do NOT use this computer. They open  " + address + "  on their own phones (mobile data).");
        s.say("  Print their card:  station card");
    } else {
        s.say("  Canvassers use their own phones with mobile data, not this computer. Ask headquarters for the station "
              "address, then:  station card --address <it>");
    }
    try {
        // Has to follow the writing of the link, where write_card looks for the station's name and
        // code.
        write_card(s, "", true);
    } catch (const std::exception&) {
        // the card is a convenience: `station card` says what is wrong with it
    }
    switch (restart_service_outcome(s)) {
        case Restart::restarted: s.say("  The app was restarted to start sending."); break;
        case Restart::not_restarted:
            s.say("  Restart the app (or this computer) so it starts sending:  station service install");
            break;
        case Restart::no_autostart:
            s.say("  This computer cannot start the app by itself, so restart it by hand to start sending: stop  station "
                  "run  where it runs (Ctrl+C) and start it again.");
            break;
    }
}

// Returns the name when a campaign bears it afterwards, and the empty text when there is no name,
// database or campaign, or when the update fails. With campaigns 3 "North" and 5 "East", the name
// "South" renames 3, while "EAST" changes nothing and comes back as given.
std::string adopt_campaign_name(const Station& s, const std::string& name) {
    std::error_code ec;
    if (name.empty() || !fs::exists(s.f.db, ec)) return "";
    try {
        sql::Db db = runtime::get_db(s.f.db);
        if (db.scalar("SELECT count(*) FROM campaigns WHERE lower(name) = lower(?)", {name}).as_int() > 0) return name;
        const auto id = db.scalar("SELECT id FROM campaigns ORDER BY id LIMIT 1").opt_int();
        if (!id) return "";
        // Renaming keeps the id, so whatever refers to the campaign by it stays attached.
        db.execute("UPDATE campaigns SET name = ? WHERE id = ?", {name, *id});
        db.commit();
        return name;
    } catch (const std::exception&) {
        // Swallowed because the code is already spent and the link written by now; a database
        // error must not stop the remaining steps.
        return "";
    }
}

void connect_forget(const Station& s) {
    std::error_code ec;
    // Noted before the files are removed, because the messages below depend on what was there.
    const bool linked = fs::exists(s.f.link, ec);
    const bool pending = fs::exists(s.f.pending, ec);
    EnvMap env = read_env(s.f.env_file);
    // Asked before the link files go, so a refused rewrite leaves the station as it was.
    check_env(env);
    fs::remove(s.f.pending, ec);
    fs::remove(s.f.link, ec);
    // Sending set up by the install's --urnwell-url and --sync-secret goes with the link keys.
    const std::string sent_to = env.get("URNWELL_SYNC_SECRET").empty() ? "" : env.get("URNWELL_URL");
    for (const char* key : LINK_KEYS) env.erase(key);
    write_env(s.f, env);
    // The order decides the message when several hold: a link first, then sending set up at
    // install, then a mere request. The last two branches return early, since nothing was being
    // sent and no restart is needed.
    if (linked) {
        s.say("This computer no longer sends to headquarters (nothing recorded here was deleted). Ask the admin to "
              "revoke it too.");
    } else if (!sent_to.empty()) {
        s.say("This computer no longer sends to " + sent_to + " (nothing recorded here was deleted).");
    } else if (pending) {
        s.say("The request to headquarters was dropped on this computer (nothing recorded here was deleted). To connect "
              "later, make a new one:  station connect request ...");
        return;
    } else {
        s.say("This computer was not connected to headquarters and had no request waiting, so there was nothing to "
              "forget.");
        return;
    }
    // A running service would otherwise go on sending with the forgotten key.
    switch (restart_service_outcome(s)) {
        case Restart::restarted: break;
        case Restart::not_restarted: s.say("Restart the app (or this computer) so it stops sending."); break;
        case Restart::no_autostart:
            s.say("Restart the app so it stops sending: stop  station run  where it runs (Ctrl+C) and start it again.");
            break;
    }
}

// The parser admits just these four words, so there is no final else.
void cmd_connect(const Station& s, const ConnectArgs& a) {
    if (a.what == "request") {
        // Checked here because the parser shares these options among all four actions and cannot
        // require them for one. An option typed with an empty value counts as missing.
        if (!option_given(a.platform) || !option_given(a.officer) || !option_given(a.phone) || !option_given(a.station_code))
            s.die("Give --platform, --officer, --phone and --station-code.");
        connect_request(s, a.platform, *a.officer, *a.phone, *a.station_code, a.role.value_or(""), a.insecure);
    } else if (a.what == "status") {
        connect_status(s);
    } else if (a.what == "code") {
        connect_code(s, a.code);
    } else if (a.what == "forget") {
        connect_forget(s);
    }
}

}  // namespace canvass::station
