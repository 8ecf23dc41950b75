#pragma once
// A small, fast pull scanner for the two parts that can be huge (the cell data
// of a worksheet and the shared string table). It never builds a tree, so a
// million cells cost an index, not a DOM. It refuses DTDs (entity bombs) and
// reports tags that do not nest.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvelle::xlsx::xml {

struct Token {
    enum Kind { StartTag, EndTag, Text } kind = Text;
    std::string_view name;   // qualified name of a tag
    std::string_view attrs;  // raw attribute text of a start tag
    bool self_closing = false;
    bool cdata = false;      // Text from a CDATA section (no entities inside)
    std::string_view text;   // raw text, entities not decoded
    std::size_t begin = 0;   // byte range of the token in the document
    std::size_t end = 0;
};

class Scanner {
public:
    explicit Scanner(std::string_view doc, std::size_t pos = 0) : doc_(doc), pos_(pos) {}
    // False at the end of the document or on an error (then error() is not empty).
    // Comments, processing instructions and the XML declaration are skipped.
    bool next(Token& token);
    const std::string& error() const { return error_; }
    std::size_t pos() const { return pos_; }
    // Goes on from `pos`, which must be a token boundary.
    void seek(std::size_t pos) { pos_ = pos; }

private:
    bool fail(const char* what);
    std::string_view doc_;
    std::size_t pos_;
    std::string error_;
};

// The names of the open elements. The few levels a cell or a string item has
// stay off the heap: these are read once for every cell of a sheet.
class NameStack {
public:
    void push(std::string_view name) {
        if (size_ < inline_.size()) inline_[size_] = name;
        else more_.push_back(name);
        ++size_;
    }
    void pop() {
        if (size_ > inline_.size()) more_.pop_back();
        --size_;
    }
    std::string_view back() const { return size_ <= inline_.size() ? inline_[size_ - 1] : more_.back(); }
    std::string_view operator[](std::size_t i) const { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    std::array<std::string_view, 6> inline_{};
    std::vector<std::string_view> more_;
    std::size_t size_ = 0;
};

// Walks the attributes of a start tag: name and raw (undecoded) value.
bool next_attribute(std::string_view& attrs, std::string_view& name, std::string_view& raw_value);
// The raw value of the attribute with this qualified name, if present.
bool find_attribute(std::string_view attrs, std::string_view qname, std::string_view& raw_value);

std::string_view local_name(std::string_view qname);
std::string_view prefix_of(std::string_view qname);  // "" when none

// Appends the text with its character and entity references resolved.
// False on an unknown or malformed reference.
bool decode(std::string_view raw, std::string& out);

// Escaping for text content and for attribute values (double quotes).
void escape_text(std::string_view text, std::string& out);
void escape_attribute(std::string_view text, std::string& out);

// Spreadsheet strings escape characters XML cannot carry as _xHHHH_.
std::string decode_ooxml_escapes(std::string_view text);
void append_ooxml_decoded(std::string_view text, std::string& out);  // the same, appended
std::string encode_ooxml_escapes(std::string_view text);

// Decimal digits only, at most nine of them (so the value fits); false for anything else.
bool parse_uint(std::string_view s, std::uint32_t& out);

// Reads up to the end tag matching `name` (whose start tag was just read);
// `end` is then just after it. False, with the reason, when the tags do not nest.
bool skip_subtree(Scanner& sc, std::string_view name, std::size_t& end, std::string& error);

// Appends the text directly inside the element whose start tag was just read, up to its end tag.
bool read_text_of(Scanner& sc, std::string& out);

}  // namespace norvelle::xlsx::xml
