#pragma once
// An address pattern such as "https://img.example.com/sku/{货号}.jpg": each
// placeholder names a column (a header text of row 1 or a letter) and is
// replaced by that row's cell text, percent-encoded for where it stands.
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace norvelle::processing {

// A value in a path segment: everything but the unreserved characters and the
// sub-delimiters, ':' and '@' is percent-encoded as UTF-8 ("/" -> %2F, " " -> %20);
// a value of only dots has them encoded too, so it is never a dot segment.
std::string encode_path_segment(std::string_view value);
// A value in a query or fragment: as a segment, and also '&', '=', '+', ';' and '#',
// which would end or split the value.
std::string encode_query_value(std::string_view value);

class UrlTemplate {
public:
    // Refuses a pattern that is no http:// or https:// address, one with no
    // placeholder, a brace left open or unmatched ("{{" and "}}" stand for
    // braces), a placeholder in the scheme or host, and blanks or control
    // characters outside the placeholders.
    static Expected<UrlTemplate> parse(const std::string& text);

    // The placeholders' names in order, each once.
    std::vector<std::string> names() const;

    // The address with `values` (one per name, in the order of names()) put in;
    // fails for an empty value, a control character, or an address that
    // does not split.
    Expected<std::string> expand(const std::vector<std::string>& values) const;

    const std::string& text() const { return text_; }

private:
    struct Piece {
        std::string literal;    // when no placeholder
        int name = -1;          // index into names_
        bool in_query = false;  // after the '?' or '#'
    };
    std::string text_;
    std::vector<Piece> pieces_;
    std::vector<std::string> names_;
};

// A cell's text as a template value or a code: blanks (and the ideographic
// space) trimmed at either end.
std::string trimmed_value(std::string_view text);

}  // namespace norvelle::processing
