// The station card: a printable page with the address canvassers open, its QR code and the
// four steps a canvasser takes.
#pragma once
#include <string>

#include "station/station.h"

namespace canvass::station {

// The QR code (level M) of the text's bytes as SVG markup: 8 units per module, a quiet zone of
// 2 modules, dark modules #0D1220, light ones transparent. Throws when the text cannot be encoded.
std::string qr_svg(const std::string& text);
// Writes the card (the address given, else the canvasser address); returns its path, or the
// empty text when there is no address.
std::string write_card(const Station& s, const std::string& address = "", bool quiet = false);

}  // namespace canvass::station
