// The request reader: a request's head and body read straight into the application's Request as
// Beast's parser meets each part, with the body's room counted against the budget of body bytes
// in flight.
#include "web/server_internal.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/text.h"

namespace canvass::web::detail {
namespace {

bool is_plain_decimal(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void RequestReader::on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                                    error_code&) {
    req_.method.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
}

void RequestReader::on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value_text,
                                  error_code& ec) {
    const std::string_view value = value_text;
    // Past the count the head is refused as too large; nothing more is kept.
    if (++fields_ > max_fields_) {
        ec = bhttp::error::header_limit;
        return;
    }
    switch (name) {
        case bhttp::field::content_length:
            ++length_lines_;
            lengths_plain_ = lengths_plain_ && is_plain_decimal(value);
            break;
        case bhttp::field::transfer_encoding:
            transfer_coded_ = true;
            note_transfer_codings(value);
            break;
        // Only the first line of each counts, as the application reads them.
        case bhttp::field::content_encoding:
            if (!seen_encoding_) content_coded_ = !value.empty() && !core::iequals_ascii(value, "identity");
            seen_encoding_ = true;
            break;
        case bhttp::field::expect:
            if (!seen_expect_) expects_continue_ = core::iequals_ascii(value, "100-continue");
            seen_expect_ = true;
            break;
        case bhttp::field::cookie: req_.cookies.merge(parse_cookie_header(value)); break;
        case bhttp::field::host:
            ++host_lines_;
            if (req_.host.empty()) req_.host.assign(value);
            break;
        default: break;
    }
    req_.headers.add(name_text, value);
}

// The lines of a list header are one list: "gzip" on one line and "chunked" on the next is
// "gzip, chunked". Empty elements are allowed and skipped; a coding's parameters belong to it.
void RequestReader::note_transfer_codings(std::string_view list) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view coding = trim_ows(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (coding.empty()) continue;
        if (any_coding_) (chunked_last_ ? chunked_before_last_ : coded_before_last_) = true;
        any_coding_ = true;
        chunked_last_ = core::iequals_ascii(coding, "chunked");
    }
}

std::size_t RequestReader::keep(beast::string_view data, error_code& ec) {
    if (discard_) return data.size();
    const std::size_t need = body_.size() + data.size();
    if (need > room_) {
        // Double the room, within the cap and the declared length. Where the bytes move to a new
        // room, both rooms are counted while they move over; a room mapped on its own grows where
        // it is.
        std::size_t want = std::max<std::size_t>({need, room_ * 2, kFirstRoom});
        want = std::max<std::size_t>(need, static_cast<std::size_t>(std::min({std::uint64_t{want}, limit_, declared_})));
        const bool moves = want > body_.capacity();
        if (!hold_.grow(pool_, moves ? want : want - room_, budget_)) {
            budget_refused_ = true;
            ec = net::error::no_buffer_space;
            return 0;
        }
        if (moves) {
            move_to_room(want);
            hold_.shrink(room_);
        }
        room_ = want;
    }
    body_.append(data.data(), data.size());
    return data.size();
}

// Room for exactly `n` bytes (a string's own reserve may round a growth up to twice its room), or,
// from kOwnMappingRoom on, room reserved at kMappedBlock at least: malloc then maps it for this
// body alone. Only the pages the body fills are resident, it grows in place up to that size, and
// its pages go back to the system as soon as the body goes. From a thread's arena they would stay
// there (the start-up lets arenas keep up to 32 MiB free, for answers that reuse it), held for the
// next body that thread reads, or for none: a storm of large bodies on many threads then kept far
// more than the budget of body bytes in flight.
void RequestReader::move_to_room(std::size_t n) {
    std::string room;
    room.reserve(n < kOwnMappingRoom ? n : std::max(n, kMappedBlock));
    room.append(body_);
    body_.swap(room);
}

}  // namespace canvass::web::detail
