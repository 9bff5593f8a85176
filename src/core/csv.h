// A reader of delimited text as spreadsheets save it: a given delimiter, cells optionally in
// double quotes (inside which the delimiter and line breaks are plain text and "" stands for one
// quote), records ending at LF or CR LF. One pass over the text, one record at a time.
#pragma once
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace canvass::core {

// A text the reader cannot read. The caller words the refusal: it knows how it numbers records.
struct CsvError : std::runtime_error {
    enum class Kind {
        unclosed_quote,  // a quoted cell runs to the end of the text
        lone_cr,         // a carriage return not followed by a line feed outside quotes
    };
    CsvError(Kind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
    Kind kind;
};

class CsvReader {
public:
    // `text` must outlive the reader.
    CsvReader(std::string_view text, char delimiter) : text_(text), delim_(delimiter) {
        ends_[static_cast<unsigned char>(delimiter)] = ends_[static_cast<unsigned char>('\n')] =
            ends_[static_cast<unsigned char>('\r')] = true;
    }

    // The next record into `cells` (cleared first); false at the end of the text. A blank line
    // (nothing before its line end) gives a record with no cells. Throws CsvError.
    bool next(std::vector<std::string>& cells);

private:
    std::string_view text_;
    char delim_;
    std::size_t pos_ = 0;
    bool ends_[256] = {};  // the bytes that end an unquoted run: the delimiter, LF and CR
};

}  // namespace canvass::core
