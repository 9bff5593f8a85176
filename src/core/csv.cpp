#include "core/csv.h"

namespace canvass::core {

bool CsvReader::next(std::vector<std::string>& cells) {
    cells.clear();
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
    std::string cell;
    bool quoted = false;     // inside quotes now
    bool cell_started = false;  // the cell holds something (a quote opens only at its start)
    while (true) {
        if (i >= n) {
            if (quoted) throw CsvError(CsvError::Kind::unclosed_quote, "a quoted cell is never closed");
            cells.push_back(std::move(cell));
            pos_ = n;
            return true;
        }
        const char c = text_[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < n && text_[i + 1] == '"') {
                    cell += '"';
                    i += 2;
                } else {
                    quoted = false;
                    ++i;
                }
            } else {
                // Up to the next quote at once.
                const std::size_t quote = text_.find('"', i);
                const std::size_t end = quote == std::string::npos ? n : quote;
                cell.append(text_, i, end - i);
                i = end;
            }
            continue;
        }
        if (c == delim_) {
            cells.push_back(std::move(cell));
            cell.clear();
            cell_started = false;
            ++i;
        } else if (c == '\n') {
            cells.push_back(std::move(cell));
            pos_ = i + 1;
            return true;
        } else if (c == '\r') {
            if (i + 1 < n && text_[i + 1] == '\n') {
                cells.push_back(std::move(cell));
                pos_ = i + 2;
                return true;
            }
            if (i + 1 == n) {  // the text ends with it: the last line's end
                cells.push_back(std::move(cell));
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
            while (end < n && text_[end] != delim_ && text_[end] != '\n' && text_[end] != '\r') ++end;
            cell.append(text_, i, end - i);
            cell_started = true;
            i = end;
        }
    }
}

}  // namespace canvass::core
