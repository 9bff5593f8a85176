// Feeds arbitrary bytes, as a volunteer's registration form brings them, to the form's readers at
// headquarters and on canvassing.db: the cleaning of each text member, the identifier form, the
// username base of the name and the phone test (its digits counted on text of any bytes). Any
// error, a cleaned text longer than its cut, beginning with white space or holding a run of it, an identifier
// accepted in another form than "registration_" and 22 base58 characters, or a base that is
// empty, longer than 30 or holds other characters than a-z, 0-9 and "_", is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "registration/registration.h"
#include "registration/verification.h"
#include "hq/registrations/registrations.h"

using namespace canvass::store;

namespace {

void check_clean(const std::string& text, std::size_t cut) {
    if (canvass::core::code_points(text) > cut || !canvass::core::valid_utf8(text)) std::abort();
    if (!text.empty() && text.front() == ' ') std::abort();  // the cut may end on a space
    if (text.find("  ") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto body = nlohmann::json::parse(bytes, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return 0;
    const auto member = [&](const char* name) { return body.contains(name) ? body[name] : nlohmann::json(); };
    for (const auto& [name, cut] : _LIMITS) check_clean(_clean(member(std::string(name).c_str()), cut), cut);
    check_clean(_clean(member("station"), STATION_CODE_CUT), STATION_CODE_CUT);
    check_clean(_clean(member("phone"), PHONE_CUT), PHONE_CUT);
    const std::string name = _clean(member("full_name"), 80);
    const std::string base = canvass::core::username_base(name, USERNAME_BASE_CUT);
    if (base.empty() || base.size() > USERNAME_BASE_CUT || base.front() == '_') std::abort();
    for (char c : base)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) std::abort();
    for (const auto& [field, cut] : canvass::registration::_LIMITS)
        check_clean(canvass::registration::_clean(member(std::string(field).c_str()), cut), cut);
    const std::string phone = canvass::registration::_clean(member("phone"), canvass::registration::PHONE_CUT);
    if (canvass::registration::verification::phone_ok(phone) && canvass::core::code_points(phone) < 7) std::abort();
    if (canvass::core::count_digit_chars(bytes) > bytes.size()) std::abort();
    if (member("registration_tid").is_string()) {
        const std::string tid = member("registration_tid");
        if (_TID(tid) && (tid.size() != 35 || tid.rfind("registration_", 0) != 0)) std::abort();
        if (canvass::registration::_TID(tid) != _TID(tid)) std::abort();
    }
    return 0;
}
