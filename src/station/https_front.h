// The station's HTTPS front for phones: the release module's HTTPS runner behind the station
// program's front seam.
#pragma once
#include <memory>

#include "station/phone_front.h"

namespace canvass::station {

// A new, idle front (what `run` starts when it serves the Wi-Fi).
std::unique_ptr<PhoneFront> make_https_front();

}  // namespace canvass::station
