// The head of an answer: its header lines, looked over for line breaks that would split them,
// and the Date line every answer carries.
#include "web/server_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace canvass::web::detail {
namespace {

// (Two memchr scans: find_first_of would call memchr once for every character.)
bool has_crlf(std::string_view s) {
    return std::memchr(s.data(), '\r', s.size()) != nullptr || std::memchr(s.data(), '\n', s.size()) != nullptr;
}

// How many bytes of the text are a CR or an LF (sixteen bytes at a time where the processor
// allows).
std::size_t line_breaks_in(const char* text, std::size_t n) {
    std::size_t count = 0, i = 0;
#if defined(__SSE2__)
    // Each byte lane counts its own hits (a hit compares as -1, taken away), and the lanes are
    // summed before any can pass 255.
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
    const auto lanes_sum = [zero](__m128i lanes) {
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    };
    __m128i lanes = zero;
    int blocks = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        lanes = _mm_sub_epi8(lanes, _mm_or_si128(_mm_cmpeq_epi8(block, cr), _mm_cmpeq_epi8(block, lf)));
        if (++blocks == 255) {
            count += lanes_sum(lanes);
            lanes = zero;
            blocks = 0;
        }
    }
    count += lanes_sum(lanes);
#endif
    for (; i < n; ++i) count += text[i] == '\r' || text[i] == '\n';
    return count;
}

// Writes an answer's header lines at the end of `out`, but for those the transport writes itself
// (the framing, a second Content-Type), and returns how many it wrote. `checked`: each line is
// looked over for a line break of its own, and one that holds any is dropped with a warning.
// Unchecked, no line is looked over (the caller counts the line breaks of all of them at once),
// and `recheck` is set when a line left out holds one, so that the checked writing warns of it.
std::size_t put_header_lines(std::string& out, const Headers& headers, bool checked, HeadLines& seen, bool& recheck) {
    std::size_t room = 0;
    for (const auto& [name, value] : headers.items()) room += name.size() + value.size() + 4;
    const std::size_t lines_at = out.size();
    out.resize(lines_at + room);
    char* at = out.data() + lines_at;
    std::size_t lines = 0;
    for (const auto& [name, value] : headers.items()) {
        // Only names of the lengths below are compared by name.
        enum class Kind { other, date, server, content_type, framing } kind = Kind::other;
        switch (name.size()) {
            case 4:
                if (core::iequals_ascii(name, "Date")) kind = Kind::date;
                break;
            case 6:
                if (core::iequals_ascii(name, "Server")) kind = Kind::server;
                break;
            case 10:
                if (core::iequals_ascii(name, "Connection") || core::iequals_ascii(name, "Keep-Alive")) kind = Kind::framing;
                break;
            case 12:
                if (core::iequals_ascii(name, "Content-Type")) kind = Kind::content_type;
                break;
            case 14:
                if (core::iequals_ascii(name, "Content-Length")) kind = Kind::framing;
                break;
            case 17:
                if (core::iequals_ascii(name, "Transfer-Encoding")) kind = Kind::framing;
                break;
            default: break;
        }
        const bool broken = checked && (has_crlf(name) || has_crlf(value));
        // The transport frames the body itself, and sends one Content-Type.
        if (kind == Kind::framing || (kind == Kind::content_type && seen.content_type)) {
            if (broken) core::warning("dropped a response header with a line break: " + std::string(name));
            if (!checked && (has_crlf(name) || has_crlf(value))) recheck = true;
            continue;
        }
        if (broken) {
            core::warning("dropped a response header with a line break: " + std::string(name));
            continue;
        }
        std::memcpy(at, name.data(), name.size());
        at += name.size();
        *at++ = ':';
        *at++ = ' ';
        std::memcpy(at, value.data(), value.size());
        at += value.size();
        *at++ = '\r';
        *at++ = '\n';
        ++lines;
        seen.content_type = seen.content_type || kind == Kind::content_type;
        seen.server = seen.server || kind == Kind::server;
        seen.date = seen.date || kind == Kind::date;
    }
    out.resize(static_cast<std::size_t>(at - out.data()));
    return lines;
}

}  // namespace

HeadLines write_head_lines(std::string& out, const Headers& headers) {
    const std::size_t at = out.size();
    HeadLines seen;
    bool recheck = false;
    const std::size_t lines = put_header_lines(out, headers, false, seen, recheck);
    if (!recheck && line_breaks_in(out.data() + at, out.size() - at) == 2 * lines) return seen;
    out.resize(at);
    seen = {};
    put_header_lines(out, headers, true, seen, recheck);
    return seen;
}

void DateText::append_to(std::string& out) {
    const std::int64_t now = core::system_clock().now_seconds();
    std::uint64_t seq = seq_.load(std::memory_order_acquire);
    if ((seq & 1) == 0 && second_.load(std::memory_order_relaxed) == now) {
        std::array<std::uint64_t, kWords> words;
        for (std::size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) == seq) {
            char text[kLength];
            std::memcpy(text, words.data(), kLength);
            out.append(text, kLength);
            return;
        }
    }
    const std::string text = core::format_imf_fixdate(static_cast<double>(now));
    out += text;
    // Whoever first finds the text stale stores the new one; the others just use their own.
    if (text.size() != kLength || (seq & 1) != 0 ||
        !seq_.compare_exchange_strong(seq, seq + 1, std::memory_order_relaxed))
        return;
    std::atomic_thread_fence(std::memory_order_release);
    std::array<std::uint64_t, kWords> words{};
    std::memcpy(words.data(), text.data(), kLength);
    for (std::size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
    second_.store(now, std::memory_order_relaxed);
    seq_.store(seq + 2, std::memory_order_release);
}

}  // namespace canvass::web::detail
