#include "core/csv.h"

namespace canvass::core {

bool CsvReader::next(std::vector<std::string>& cells) {
    // The cells of the last record are written over, so that their strings keep what they
    // hold room for: a file of 50,000 rows allocated every cell of every row afresh.
    std::size_t used = 0;
    auto slot = [&]() -> std::string& {
        if (used == cells.size()) cells.emplace_back();
        std::string& s = cells[used];
        s.clear();
        return s;
    };
    struct Trim {
        std::vector<std::string>& cells;
        std::size_t& used;
        ~Trim() { cells.resize(used); }
    } trim{cells, used};
    const std::size_t n = text_.size();
    if (pos_ >= n) return false;
    std::size_t i = pos_;
    // A blank line: a record without cells.
    if (text_[i] == '\n') {
        pos_ = i + 1;
        return true;
    }
    if (text_[i] == '\r' && i + 1 < n && text_[i + 1] == '\n') {
        pos_ = i + 2;
        return true;
    }
    std::string* cell = &slot();
    bool quoted = false;     // inside quotes now
    bool cell_started = false;  // the cell holds something (a quote opens only at its start)
    while (true) {
        if (i >= n) {
            if (quoted) throw CsvError(CsvError::Kind::unclosed_quote, "a quoted cell is never closed");
            ++used;
            pos_ = n;
            return true;
        }
        const char c = text_[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < n && text_[i + 1] == '"') {
                    *cell += '"';
                    i += 2;
                } else {
                    quoted = false;
                    ++i;
                }
            } else {
                // Up to the next quote at once.
                const std::size_t quote = text_.find('"', i);
                const std::size_t end = quote == std::string::npos ? n : quote;
                cell->append(text_, i, end - i);
                i = end;
            }
            continue;
        }
        if (c == delim_) {
            ++used;
            cell = &slot();
            cell_started = false;
            ++i;
        } else if (c == '\n') {
            ++used;
            pos_ = i + 1;
            return true;
        } else if (c == '\r') {
            if (i + 1 < n && text_[i + 1] == '\n') {
                ++used;
                pos_ = i + 2;
                return true;
            }
            if (i + 1 == n) {  // the text ends with it: the last line's end
                ++used;
                pos_ = n;
                return true;
            }
            throw CsvError(CsvError::Kind::lone_cr, "a carriage return alone inside a record");
        } else if (c == '"' && !cell_started) {
            quoted = true;
            cell_started = true;
            ++i;
        } else {
            // Text after a closing quote, and a quote inside an unquoted cell, are kept as they
            // are: the run up to the cell's end goes at once.
            std::size_t end = i + 1;
            while (end < n && !ends_[static_cast<unsigned char>(text_[end])]) ++end;
            cell->append(text_, i, end - i);
            cell_started = true;
            i = end;
        }
    }
}

}  // namespace canvass::core
