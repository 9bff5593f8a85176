// Typed identifiers: "<kind>_<base58 of a random UUID>", the one reference that crosses
// databases. The kinds, the makers that mint them and the parser that checks a text.
#pragma once
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace canvass::identity {

// A text that is not a well-formed typed identifier. The message is fit to show to a client.
struct InvalidTypedId : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

using IdBytes = std::array<std::uint8_t, 16>;

// One identifier value (16 bytes) together with its kind's prefix.
class TypedId {
public:
    const std::string& prefix() const { return prefix_; }
    const IdBytes& bytes() const { return bytes_; }
    std::string text() const;  // "<prefix>_<suffix>"
    std::string hex() const;   // 32 lower-case hex digits, byte 0 first

protected:
    // A fresh random version-4 value whose suffix is always 22 characters long.
    explicit TypedId(std::string_view prefix);
    // Decodes the suffix of `text`, which must begin with "<prefix>_".
    TypedId(std::string_view prefix, std::string_view text);

private:
    std::string prefix_;
    IdBytes bytes_{};
};

template <class Kind>
class KindId : public TypedId {
public:
    static constexpr std::string_view kind_prefix = Kind::prefix;
    KindId() : TypedId(Kind::prefix) {}
    explicit KindId(std::string_view text) : TypedId(Kind::prefix, text) {}
};

namespace kinds {
struct Campaign { static constexpr std::string_view prefix = "campaign"; };
struct Canvasser { static constexpr std::string_view prefix = "canvasser"; };
struct Walklist { static constexpr std::string_view prefix = "walklist"; };
struct Address { static constexpr std::string_view prefix = "address"; };
struct Voter { static constexpr std::string_view prefix = "voter"; };
struct Result { static constexpr std::string_view prefix = "result"; };
struct Admin { static constexpr std::string_view prefix = "admin"; };
struct Session { static constexpr std::string_view prefix = "session"; };
struct Assignment { static constexpr std::string_view prefix = "assignment"; };
struct Registration { static constexpr std::string_view prefix = "registration"; };
struct Station { static constexpr std::string_view prefix = "station"; };
}  // namespace kinds

using CampaignId = KindId<kinds::Campaign>;
using CanvasserId = KindId<kinds::Canvasser>;
using WalklistId = KindId<kinds::Walklist>;
using AddressId = KindId<kinds::Address>;
using VoterId = KindId<kinds::Voter>;
using ResultId = KindId<kinds::Result>;
using AdminId = KindId<kinds::Admin>;
using SessionId = KindId<kinds::Session>;
using AssignmentId = KindId<kinds::Assignment>;
using RegistrationId = KindId<kinds::Registration>;  // minted through the class; parse refuses it
using StationId = KindId<kinds::Station>;

// Makers: a new identifier text of the kind, always with a 22-character suffix.
std::string new_campaign_id();
std::string new_canvasser_id();
std::string new_walklist_id();
std::string new_address_id();
std::string new_voter_id();
std::string new_result_id();
std::string new_station_id();
std::string new_admin_id();
std::string new_session_id();
std::string new_assignment_id();
// Many makers at once (an import writes thousands): the same texts, with fewer calls on the
// system's random source.
std::vector<std::string> new_address_ids(std::size_t n);
std::vector<std::string> new_voter_ids(std::size_t n);
// The same, handed out in ascending order of their texts (the order of an index on them), so
// that rows written in that order add to such an index at its end.
std::vector<std::string> new_address_ids_ascending(std::size_t n);
std::vector<std::string> new_voter_ids_ascending(std::size_t n);

// The ten prefixes `parse` accepts (every kind but registration).
bool accepted_prefix(std::string_view prefix);

struct ParsedId {
    std::string prefix;
    std::string hex;  // 32 lower-case hex digits
    bool operator==(const ParsedId&) const = default;
};

// Checks the form only (never a database). Throws InvalidTypedId with a message for the client.
// Trailing white space after the suffix is accepted; suffixes shorter than 22 characters that
// older makers produced are accepted as long as they decode to exactly 16 bytes.
ParsedId parse(std::string_view text);

// One character of the base58 alphabet the suffixes are written in.
bool is_suffix_char(char c);

// True for the whole text "<prefix>_" and exactly 22 suffix characters (the form every maker
// mints), nothing before or after.
bool is_full_id(std::string_view text, std::string_view prefix);

// The suffix text of 16 bytes: leading zero bytes as "1", then base58 digits, not padded.
std::string encode_suffix(const IdBytes& bytes);
// The 16 bytes of a suffix; throws InvalidTypedId as `parse` does.
IdBytes decode_suffix(std::string_view suffix);

}  // namespace canvass::identity
