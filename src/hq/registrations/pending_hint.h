// Why an applicant cannot sign in yet: read from the platform registrations, told only to the
// one who gives the registration's password.
#pragma once
#include <optional>
#include <string>

namespace canvass::store {

class Platform;

// The message for an open (pending or rejected) registration of that username at that station
// whose password matches; nothing otherwise. Never fails: any error gives nothing. The username
// is handed over as the value of the lookup (a sign-in's may be megabytes long: it is not copied
// again).
std::optional<std::string> pending_hint(Platform& platform, const std::string& station_code, std::string username,
                                        const std::string& password);

}  // namespace canvass::store
