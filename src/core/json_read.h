// Reading JSON text from outside (request bodies, other services' answers, files) in time and
// memory in proportion to its size. nlohmann's own parser is not used for such text: it keeps
// every token twice while it reads it (a 12 MiB text member costs three times its size), and
// an ordered_json object looks each new member up among all the earlier ones, so that a body of
// many members costs time that grows with the square of their number. These readers drive
// Boost.JSON's parser, which hands over each text as a view of the input, and build the value
// themselves: a text is copied once, into the value; an ordered object finds an earlier member
// of the same name through an index while it is being read.
//
// What they accept is what nlohmann::json::parse accepts (RFC 8259, a UTF-8 byte order mark
// before the value allowed, nothing but white space after it), except that a value nested deeper
// than MAX_JSON_DEPTH arrays and objects is refused: walking such a value (copying, comparing,
// writing it) would recurse past any thread's stack. A member named twice keeps the later value
// (in an ordered object at the earlier member's place), as nlohmann's parser does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace canvass::core {

inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// How a whole number outside 64 signed bits is read. `library`: as nlohmann's parser reads it
// (unsigned up to 2^64 - 1, past that a float, rounded). `digits`: as the text of its digits as
// sent, so that a reader that wants a number finds none (never a rounded one, nor an unsigned
// one that a signed read turns negative) and a reader that takes text keeps every digit: what a
// request is read with.
enum class WideIntegers { library, digits };

// The value of the text, or nullopt when it is not JSON.
std::optional<Json> read_json(std::string_view text, WideIntegers wide = WideIntegers::library);
// The same with the members of every object in the order sent.
std::optional<OrderedJson> read_ordered_json(std::string_view text, WideIntegers wide = WideIntegers::library);

// The memory a value read from outside may take. A value costs far more than its text where
// the text is mostly punctuation: each element of "[{},{},...]" is 3 bytes of text and some
// 100 bytes of value, so that a 12 MiB body became a value of over 250 MiB. `bytes` is what the
// value may hold (by the sizes of its nodes, containers and texts, as they are built, an object's
// member counted alike in both readers); past it reading stops, nothing is returned and
// `exceeded` is set.
struct JsonBudget {
    std::size_t bytes = static_cast<std::size_t>(-1);
    bool exceeded = false;
};
std::optional<Json> read_json(std::string_view text, WideIntegers wide, JsonBudget& budget);
std::optional<OrderedJson> read_ordered_json(std::string_view text, WideIntegers wide, JsonBudget& budget);

// One top-level member of a JSON object, read without building the rest of the document.
class JsonMember {
public:
    enum class Kind { absent, null, boolean, number, string, array, object };

    Kind kind() const { return kind_; }
    bool present() const { return kind_ != Kind::absent; }
    // A boolean's value.
    bool flag() const { return flag_; }
    // A number as read_json gives it (a whole number that fits 64 bits as an integer, unsigned
    // when it has no minus sign; any other as a float); null for every other kind. A whole number
    // read as its digits (WideIntegers::digits) is a string member.
    const Json& number() const { return number_; }
    // A string's whole text; an array's or object's compact JSON text in the order sent, cut to
    // the reader's `container_text_max` bytes; "" for the other kinds. A string without escapes
    // is a view of the text that was read, valid while that text is.
    std::string_view text() const { return owned_ ? std::string_view(own_) : view_; }
    // True for an array or object without elements.
    bool empty_container() const { return empty_; }

private:
    friend class MemberReader;
    Kind kind_ = Kind::absent;
    bool flag_ = false;
    bool empty_ = false;
    bool owned_ = false;
    Json number_;
    std::string_view view_;
    std::string own_;
};

struct JsonMembers {
    // The type of the whole document (null for the JSON text "null").
    Json::value_t top = Json::value_t::null;
    // In the order of the names asked for; all absent when the document is not an object.
    std::vector<JsonMember> members;
};

// How much of an array or object member's text read_members keeps unless told.
inline constexpr std::size_t JSON_MEMBER_TEXT_MAX = 4096;

// The named members of the top-level object of `text`, in one pass that keeps nothing of the
// other members; nullopt when the text is not JSON (as read_json would refuse it). The names are
// distinct: a name given twice fills only its first place.
std::optional<JsonMembers> read_members(std::string_view text, std::span<const std::string_view> names,
                                        std::size_t container_text_max = JSON_MEMBER_TEXT_MAX,
                                        WideIntegers wide = WideIntegers::library);

}  // namespace canvass::core
