#include "core/json_read.h"

// Boost.JSON is compiled here, once for the whole program (only its parser is used).
#include <boost/json/src.hpp>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/text.h"

namespace canvass::core {

namespace {

using boost::system::error_code;
using bj_view = boost::json::string_view;

std::string_view std_view(bj_view s) { return {s.data(), s.size()}; }

// nlohmann's parser takes a UTF-8 byte order mark before the value; Boost.JSON's does not.
std::string_view without_bom(std::string_view text) {
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.remove_prefix(3);
    return text;
}

// Runs the parser over the whole text; true when it holds exactly one JSON value.
template <class Handler>
bool parse_whole(boost::json::basic_parser<Handler>& parser, std::string_view text) {
    error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    return !ec && used == text.size();
}

boost::json::parse_options reader_options() {
    boost::json::parse_options options;
    options.max_depth = MAX_JSON_DEPTH;
    return options;
}

// What both readers share: no limits beyond what the text itself holds, nothing done at the
// document's ends or for comments (which the options refuse), and the text of the number being
// read, which the parser hands over in parts where it must.
class ReaderBase {
public:
    explicit ReaderBase(WideIntegers wide) : wide_(wide) {}
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_comment_part(bj_view, error_code&) { return true; }
    bool on_comment(bj_view, error_code&) { return true; }
    bool on_number_part(bj_view s, error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }

protected:
    // A whole number as nlohmann's parser types it: unsigned unless it carries a minus sign.
    template <class J>
    J integer(std::int64_t v, bj_view last) {
        number_.append(last.data(), last.size());
        const bool negative = number_.front() == '-';
        number_.clear();
        if (negative) return J(v);
        return J(static_cast<std::uint64_t>(v));
    }
    // A fraction from its text, by strtod as nlohmann's parser reads it (Boost.JSON's own
    // conversion can be one unit in the last place off); like that parser, one too large for a
    // double is no JSON number at all, and refuses the text.
    std::optional<double> fraction(bj_view last, error_code& ec) {
        number_.append(last.data(), last.size());
        const double v = std::strtod(number_.c_str(), nullptr);
        number_.clear();
        if (std::isfinite(v)) return v;
        ec = boost::json::error::exponent_overflow;
        return std::nullopt;
    }
    void number_done() { number_.clear(); }

    // The digits of a whole number outside 64 signed bits, when such numbers are read so: one
    // too large for uint64 comes as a double whose text has no fraction or exponent.
    std::optional<std::string> wide_unsigned(std::uint64_t v) {
        number_.clear();
        if (wide_ != WideIntegers::digits || v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::to_string(v);  // JSON has no leading zeros: the digits as sent
    }
    std::optional<std::string> wide_whole(bj_view last) {
        if (wide_ != WideIntegers::digits) return std::nullopt;
        const std::string_view part = std_view(last);
        if (part.find_first_of(".eE") != std::string_view::npos || number_.find_first_of(".eE") != std::string::npos)
            return std::nullopt;
        std::string digits = std::move(number_);
        number_.clear();
        digits.append(part);
        return digits;
    }

private:
    WideIntegers wide_;
    std::string number_;
};

// ---- The document reader ----

// An ordered object being read: its earlier members found by the hash of their name once it has
// more than a few (looking through all of them for each new one is what made a many-member body
// cost the square of its size).
struct OrderedIndex {
    static constexpr std::size_t kScanned = 8;
    std::unordered_multimap<std::size_t, std::size_t> at;  // hash of the name -> position
};

template <class J>
class DomHandler : public ReaderBase {
public:
    static constexpr bool kOrdered = !std::is_same_v<J, Json>;
    using Object = typename J::object_t;
    using Array = typename J::array_t;

    DomHandler(WideIntegers wide, JsonBudget* budget) : ReaderBase(wide), budget_(budget) {}

    J root;

    bool on_object_begin(error_code& ec) {
        spent_ += sizeof(Json::object_t) + kBlockOverhead;
        open_.push_back(place(J(J::value_t::object)));
        if constexpr (kOrdered) indexes_.emplace_back();
        return within(ec);
    }
    bool on_object_end(std::size_t, error_code&) {
        open_.pop_back();
        if constexpr (kOrdered) indexes_.pop_back();
        return true;
    }
    bool on_array_begin(error_code& ec) {
        spent_ += sizeof(Json::array_t) + kBlockOverhead;
        open_.push_back(place(J(J::value_t::array)));
        return within(ec);
    }
    bool on_array_end(std::size_t, error_code&) {
        open_.pop_back();
        return true;
    }
    bool on_key_part(bj_view s, std::size_t, error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj_view s, std::size_t, error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_string_part(bj_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj_view s, std::size_t, error_code& ec) {
        spent_ += text_cost(text_.size() + s.size());
        if (text_.empty()) {
            place(J(std::string(s.data(), s.size())));
        } else {
            text_.append(s.data(), s.size());
            place(J(std::move(text_)));
            text_.clear();
        }
        return within(ec);
    }
    bool on_int64(std::int64_t v, bj_view s, error_code& ec) {
        place(integer<J>(v, s));
        return within(ec);
    }
    bool on_uint64(std::uint64_t v, bj_view, error_code& ec) {
        if (auto digits = wide_unsigned(v)) {
            spent_ += text_cost(digits->size());
            place(J(std::move(*digits)));
        } else {
            place(J(v));
        }
        return within(ec);
    }
    bool on_double(double, bj_view s, error_code& ec) {
        if (auto digits = wide_whole(s)) {
            spent_ += text_cost(digits->size());
            place(J(std::move(*digits)));
            return within(ec);
        }
        const auto v = fraction(s, ec);
        if (!v) return false;
        place(J(*v));
        return within(ec);
    }
    bool on_bool(bool b, error_code& ec) {
        place(J(b));
        return within(ec);
    }
    bool on_null(error_code& ec) {
        place(J(nullptr));
        return within(ec);
    }

private:
    // What malloc adds to each block it hands out, and what a text holds in place before it
    // needs a block of its own.
    static constexpr std::size_t kBlockOverhead = 16;
    static constexpr std::size_t kShortText = 15;
    // An element of an array, with the room a vector keeps for growth; a member of an object, as
    // a tree node holding its name. An ordered member (a pair with its growth room and its index
    // entry) costs up to half as much again, and is counted the same: a text has one cost, so
    // that a body read one way reads the other way too.
    static constexpr std::size_t kElementCost = 2 * sizeof(J);
    static constexpr std::size_t kMemberCost = sizeof(std::pair<const std::string, Json>) + 32 + kBlockOverhead;

    static std::size_t text_cost(std::size_t n) { return n <= kShortText ? 0 : n + 1 + kBlockOverhead; }

    // False (and the reading stops) once what the value holds is past the budget.
    bool within(error_code& ec) {
        if (!budget_ || spent_ <= budget_->bytes) return true;
        budget_->exceeded = true;
        ec = boost::json::error::object_too_large;
        return false;
    }

    // Puts a value where the text has it: the document itself, the next element of the open
    // array, or the open object's member under the last key. Returns where it went (stable while
    // it is the innermost open container: nothing is added to its parent meanwhile). The value's
    // own place is counted here; a budget already spent has stopped the reading before.
    J* place(J&& value) {
        if (open_.empty()) {
            root = std::move(value);
            return &root;
        }
        J& parent = *open_.back();
        if (parent.is_array()) {
            spent_ += kElementCost;
            auto& items = parent.template get_ref<Array&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        spent_ += kMemberCost + text_cost(key_.size());
        J* at = member(parent.template get_ref<Object&>(), std::move(value));
        key_.clear();
        return at;
    }

    J* member(Object& object, J&& value) {
        if constexpr (!kOrdered) {
            auto [it, fresh] = object.try_emplace(std::move(key_));
            it->second = std::move(value);
            return &it->second;
        } else {
            auto& items = static_cast<typename Object::Container&>(object);
            OrderedIndex& index = indexes_.back();
            const std::size_t hash = std::hash<std::string_view>{}(key_);
            if (items.size() <= OrderedIndex::kScanned) {
                for (auto& item : items) {
                    if (item.first == key_) {
                        item.second = std::move(value);
                        return &item.second;
                    }
                }
                if (items.size() == OrderedIndex::kScanned) {
                    for (std::size_t i = 0; i < items.size(); ++i)
                        index.at.emplace(std::hash<std::string_view>{}(items[i].first), i);
                }
            } else {
                auto [from, to] = index.at.equal_range(hash);
                for (; from != to; ++from) {
                    auto& item = items[from->second];
                    if (item.first == key_) {
                        item.second = std::move(value);
                        return &item.second;
                    }
                }
            }
            if (items.size() >= OrderedIndex::kScanned) index.at.emplace(hash, items.size());
            items.emplace_back(std::move(key_), std::move(value));
            return &items.back().second;
        }
    }

    std::vector<J*> open_;
    std::vector<OrderedIndex> indexes_;
    std::string key_, text_;
    JsonBudget* budget_;
    std::size_t spent_ = 0;
};

template <class J>
std::optional<J> read_document(std::string_view text, WideIntegers wide, JsonBudget* budget) {
    boost::json::basic_parser<DomHandler<J>> parser(reader_options(), wide, budget);
    if (!parse_whole(parser, without_bom(text))) return std::nullopt;
    return std::move(parser.handler().root);
}

}  // namespace

std::optional<Json> read_json(std::string_view text, WideIntegers wide) { return read_document<Json>(text, wide, nullptr); }
std::optional<OrderedJson> read_ordered_json(std::string_view text, WideIntegers wide) {
    return read_document<OrderedJson>(text, wide, nullptr);
}
std::optional<Json> read_json(std::string_view text, WideIntegers wide, JsonBudget& budget) {
    return read_document<Json>(text, wide, &budget);
}
std::optional<OrderedJson> read_ordered_json(std::string_view text, WideIntegers wide, JsonBudget& budget) {
    return read_document<OrderedJson>(text, wide, &budget);
}

// ---- The members reader ----

class MemberReader : public ReaderBase {
public:
    MemberReader(std::string_view input, std::span<const std::string_view> names, std::size_t text_max,
                 WideIntegers wide)
        : ReaderBase(wide), input_(input), names_(names), text_max_(text_max) {
        for (const auto& n : names) longest_name_ = std::max(longest_name_, n.size());
        out_.members.resize(names.size());
    }

    JsonMembers take() { return std::move(out_); }

    bool on_object_begin(error_code&) { return open(JsonMember::Kind::object, '{', Json::value_t::object); }
    bool on_object_end(std::size_t, error_code&) { return close('}'); }
    bool on_array_begin(error_code&) { return open(JsonMember::Kind::array, '[', Json::value_t::array); }
    bool on_array_end(std::size_t, error_code&) { return close(']'); }

    bool on_key_part(bj_view s, std::size_t, error_code&) {
        if (depth_ == 1) keep_key(s);
        else if (writing()) piece_.append(room_for_piece(s));
        return true;
    }
    bool on_key(bj_view s, std::size_t, error_code&) {
        if (depth_ == 1) {
            keep_key(s);
            target_ = wanted(key_);
            key_.clear();
            key_too_long_ = false;
        } else if (writing()) {
            piece_.append(room_for_piece(s));
            separate();
            put_text(piece_);
            put(":");
            after_key_ = true;
            piece_.clear();
        }
        return true;
    }
    bool on_string_part(bj_view s, std::size_t, error_code&) {
        if (depth_ == 1 && target_) {
            if (!in_string_) {
                begin_member(JsonMember::Kind::string).owned_ = true;
                in_string_ = true;
            }
            out_.members[*target_].own_.append(s.data(), s.size());
        } else if (writing()) {
            piece_.append(room_for_piece(s));
        }
        return true;
    }
    bool on_string(bj_view s, std::size_t, error_code&) {
        if (depth_ == 0) {
            out_.top = Json::value_t::string;
        } else if (depth_ == 1 && target_) {
            JsonMember& m = out_.members[*target_];
            if (in_string_) {
                m.own_.append(s.data(), s.size());
                in_string_ = false;
            } else {
                begin_member(JsonMember::Kind::string);
                const std::string_view v = std_view(s);
                // A text without escapes is where the input has it; one that the parser decoded
                // lies in its own room, which the next text reuses.
                if (inside_input(v)) {
                    m.view_ = v;
                } else {
                    m.owned_ = true;
                    m.own_.assign(v);
                }
            }
            target_.reset();
        } else if (writing()) {
            piece_.append(room_for_piece(s));
            separate();
            put_text(piece_);
            piece_.clear();
        }
        return true;
    }
    // Every number is read whole, the skipped ones too: a fraction is refused as the library refuses it.
    bool on_int64(std::int64_t v, bj_view s, error_code&) {
        Json n = integer<Json>(v, s);
        if (wants_scalar()) scalar(std::move(n));
        else top_scalar(n.type());
        return true;
    }
    bool on_uint64(std::uint64_t v, bj_view, error_code&) {
        if (auto digits = wide_unsigned(v)) return wide_scalar(std::move(*digits));
        if (wants_scalar()) scalar(Json(v));
        else top_scalar(Json::value_t::number_unsigned);
        return true;
    }
    bool on_double(double, bj_view s, error_code& ec) {
        if (auto digits = wide_whole(s)) return wide_scalar(std::move(*digits));
        const auto v = fraction(s, ec);
        if (!v) return false;
        if (wants_scalar()) scalar(Json(*v));
        else top_scalar(Json::value_t::number_float);
        return true;
    }
    bool on_bool(bool b, error_code&) {
        if (wants_scalar()) scalar(Json(b));
        else top_scalar(Json::value_t::boolean);
        return true;
    }
    bool on_null(error_code&) {
        if (wants_scalar()) scalar(Json(nullptr));
        else top_scalar(Json::value_t::null);
        return true;
    }

private:
    // Inside a wanted array or object member, whose text is being written.
    bool writing() const { return writing_ != 0; }
    // A scalar that is a wanted member itself or part of one's text.
    bool wants_scalar() const { return (depth_ == 1 && target_) || writing(); }

    bool inside_input(std::string_view v) const {
        const std::less_equal<const char*> le;
        return le(input_.data(), v.data()) && le(v.data() + v.size(), input_.data() + input_.size());
    }

    std::optional<std::size_t> wanted(std::string_view key) const {
        if (key_too_long_) return std::nullopt;
        for (std::size_t i = 0; i < names_.size(); ++i)
            if (names_[i] == key) return i;
        return std::nullopt;
    }
    // A key at the top level is kept only as long as it could still be one of the names.
    void keep_key(bj_view s) {
        if (key_too_long_) return;
        if (key_.size() + s.size() > longest_name_) {
            key_too_long_ = true;
            key_.clear();
            return;
        }
        key_.append(s.data(), s.size());
    }

    // The wanted member under the last key starts afresh (a later member of the same name wins).
    JsonMember& begin_member(JsonMember::Kind kind) {
        JsonMember& m = out_.members[*target_];
        m = JsonMember();
        m.kind_ = kind;
        return m;
    }

    // What may still go into the text of a wanted container: the whole of it once it is full.
    std::string_view room_for_piece(bj_view s) const {
        const std::size_t room = text_.size() + piece_.size() >= text_max_ ? 0 : text_max_ - text_.size() - piece_.size();
        return utf8_prefix(std_view(s), room);
    }
    // The text of a wanted container grows only while it is shorter than it is kept: a member of
    // a million elements costs its first bytes.
    void put(std::string_view s) {
        if (text_.size() < text_max_) text_.append(s);
    }
    void put_text(const std::string& s) {
        if (text_.size() < text_max_) append_json_string(text_, s);
    }
    void separate() {
        if (first_.size() == 1) out_.members[*target_].empty_ = false;  // an element of the member itself
        if (after_key_) {
            after_key_ = false;
        } else if (!first_.back()) {
            put(",");
        }
        first_.back() = false;
    }
    void write_scalar(const Json& v) {
        separate();
        if (text_.size() < text_max_) put(v.dump(-1, ' ', false, Json::error_handler_t::replace));
    }

    bool open(JsonMember::Kind kind, char bracket, Json::value_t type) {
        if (depth_ == 0) {
            out_.top = type;
        } else if (depth_ == 1 && target_) {
            begin_member(kind).empty_ = true;
            writing_ = depth_;
            text_.clear();
            first_.clear();
            after_key_ = false;
            put({&bracket, 1});
            first_.push_back(true);
        } else if (writing()) {
            separate();
            put({&bracket, 1});
            first_.push_back(true);
        }
        ++depth_;
        return true;
    }
    bool close(char bracket) {
        --depth_;
        if (writing()) {
            first_.pop_back();
            put({&bracket, 1});
            if (depth_ == writing_) {
                JsonMember& m = out_.members[*target_];
                m.owned_ = true;
                m.own_ = text_.size() > text_max_ ? std::string(utf8_prefix(text_, text_max_)) : std::move(text_);
                text_.clear();
                writing_ = 0;
                target_.reset();
            }
        }
        return true;
    }

    void scalar(Json v) {
        if (depth_ == 1) {
            JsonMember& m = begin_member(v.is_null()      ? JsonMember::Kind::null
                                         : v.is_boolean() ? JsonMember::Kind::boolean
                                                          : JsonMember::Kind::number);
            m.flag_ = v.is_boolean() && v.get<bool>();
            if (v.is_number()) m.number_ = std::move(v);
            target_.reset();
            return;
        }
        write_scalar(v);
    }
    void top_scalar(Json::value_t type) {
        if (depth_ == 0) out_.top = type;
    }
    // A whole number read as its digits: a text member, or a text in a wanted container's text,
    // as read_json gives it.
    bool wide_scalar(std::string digits) {
        if (depth_ == 1 && target_) {
            JsonMember& m = begin_member(JsonMember::Kind::string);
            m.owned_ = true;
            m.own_ = std::move(digits);
            target_.reset();
        } else if (writing()) {
            write_scalar(Json(std::move(digits)));
        } else {
            top_scalar(Json::value_t::string);
        }
        return true;
    }

    std::string_view input_;
    std::span<const std::string_view> names_;
    std::size_t text_max_;
    std::size_t longest_name_ = 0;
    JsonMembers out_;
    std::size_t depth_ = 0;
    std::string key_;
    bool key_too_long_ = false;
    bool in_string_ = false;  // a wanted text member arrives in parts
    std::optional<std::size_t> target_;  // the wanted member whose value comes next
    std::size_t writing_ = 0;            // the depth of the wanted container being written, or 0
    std::vector<bool> first_;            // per open container of it: no element written yet
    bool after_key_ = false;
    std::string text_, piece_;
};

std::optional<JsonMembers> read_members(std::string_view text, std::span<const std::string_view> names,
                                        std::size_t container_text_max, WideIntegers wide) {
    const std::string_view input = without_bom(text);
    boost::json::basic_parser<MemberReader> parser(reader_options(), input, names, container_text_max, wide);
    if (!parse_whole(parser, input)) return std::nullopt;
    JsonMembers out = parser.handler().take();
    if (out.top != Json::value_t::object)
        for (auto& m : out.members) m = JsonMember();
    return out;
}

}  // namespace canvass::core
