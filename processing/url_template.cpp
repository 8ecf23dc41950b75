/*
 * Turns a URL pattern with {column} placeholders into addresses. parse scans the text once,
 * cutting it into literal pieces and placeholder pieces that hold an index into names_, and notes
 * for each placeholder whether a '?' or '#' came before it. expand then joins the pieces, encodes
 * each value according to that note, and returns the result only if it splits as an http or https
 * address. parse also runs expand once itself, so an unusable pattern fails before a real value is
 * tried.
 */
#include "processing/url_template.h"

#include <algorithm>
#include <cstring>

#include "fetch/fetch.h"

namespace norvelle::processing {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: 货 (E8 B4 A7) gives
// %E8%B4%A7. `kept` lists the characters left as they are besides the unreserved ones.
std::string encode(std::string_view value, const char* kept) {
    static const char HEX[] = "0123456789ABCDEF";
    // ".." becomes %2E%2E, while "a..b" keeps its dots.
    const bool only_dots = !value.empty() && value.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // strchr also finds the terminating NUL, so without the c != 0 test a zero byte would be
        // copied unescaped.
        if ((unreserved(c) && !(only_dots && c == '.')) || (c != 0 && std::strchr(kept, ch) != nullptr)) {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative without this cast and
        // count as below 0x20.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

}  // namespace

std::string encode_path_segment(std::string_view value) { return encode(value, "!$&'()*+,;=:@"); }

std::string encode_query_value(std::string_view value) { return encode(value, "!$'()*,:@/?"); }

std::string trimmed_value(std::string_view text) {
    // On a match n is the blank's length in bytes, 1 for the ASCII ones and 3 for U+3000, so the
    // loops below remove whole characters.
    auto blank_at_start = [&](std::size_t& n) {
        if (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' || text[0] == '\n')) return n = 1, true;
        if (text.substr(0, 3) == "\xE3\x80\x80") return n = 3, true;  // U+3000
        return false;
    };
    auto blank_at_end = [&](std::size_t& n) {
        const char c = text.empty() ? 'x' : text.back();
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return n = 1, true;
        if (text.size() >= 3 && text.substr(text.size() - 3) == "\xE3\x80\x80") return n = 3, true;
        return false;
    };
    std::size_t n = 0;
    while (blank_at_start(n)) text.remove_prefix(n);
    while (blank_at_end(n)) text.remove_suffix(n);
    return std::string(text);
}

Expected<UrlTemplate> UrlTemplate::parse(const std::string& text) {
    UrlTemplate t;
    t.text_ = text;
    const std::size_t scheme_end = text.rfind("https://", 0) == 0 ? 8 : text.rfind("http://", 0) == 0 ? 7 : 0;
    if (scheme_end == 0) return Error{"链接模板必须以 http:// 或 https:// 开头: " + text};
    bool in_host = true;
    bool in_query = false;
    std::string literal;
    // The order of pieces_ is the order of the address, so pending literal text must go in before
    // a placeholder does. A moved-from string has no specified content, hence the clear().
    auto flush = [&] {
        if (!literal.empty()) t.pieces_.push_back({std::move(literal), -1, false});
        literal.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Without this test the slashes of "://" would already end the host.
        if (i >= scheme_end) {
            if (in_host && (c == '/' || c == '?' || c == '#')) in_host = false;
            if (c == '?' || c == '#') in_query = true;
        }
        // Doubled braces are tested first, so {{{a}}} reads as a literal {, the placeholder a and
        // a literal }.
        if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
            literal += '{';
            ++i;
        } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
            literal += '}';
            ++i;
        } else if (c == '{') {
            const std::size_t close = text.find_first_of("{}", i + 1);
            if (close == std::string::npos || text[close] != '}') return Error{"链接模板中的 { 没有对应的 }: " + text};
            const std::string name = trimmed_value(std::string_view(text).substr(i + 1, close - i - 1));
            if (name.empty()) return Error{"链接模板中有空的占位符 {}: " + text};
            if (in_host) return Error{"链接模板的占位符只能在路径或查询中，不能在主机名中: " + text};
            flush();
            auto found = std::find(t.names_.begin(), t.names_.end(), name);
            if (found == t.names_.end()) found = t.names_.insert(t.names_.end(), name);
            t.pieces_.push_back({{}, static_cast<int>(found - t.names_.begin()), in_query});
            // Jumps over the name, so a space, '/' or '?' inside the braces is not taken for part
            // of the address.
            i = close;
        } else if (c == '}') {
            return Error{"链接模板中的 } 没有对应的 {: " + text};
        } else if (c == ' ' || has_control(std::string_view(&c, 1))) {
            return Error{"链接模板中不能有空白或控制字符: " + text};
        } else {
            literal += c;
        }
    }
    flush();
    if (t.names_.empty()) return Error{"链接模板中没有占位符（例如 {货号}）: " + text};
    // The pattern itself must make an address: try it with a plain value.
    const Expected<std::string> trial = t.expand(std::vector<std::string>(t.names_.size(), "x"));
    if (!trial) return Error{"链接模板得不到有效的地址: " + text + " (" + trial.error().message + ")"};
    return t;
}

std::vector<std::string> UrlTemplate::names() const { return names_; }

Expected<std::string> UrlTemplate::expand(const std::vector<std::string>& values) const {
    std::string address;
    for (const Piece& piece : pieces_) {
        if (piece.name < 0) {
            address += piece.literal;
            continue;
        }
        // at() throws when there are fewer values than names; extra values are ignored.
        const std::string& value = values.at(static_cast<std::size_t>(piece.name));
        if (value.empty()) return Error{"{" + names_[piece.name] + "} 为空"};
        if (has_control(value)) return Error{"{" + names_[piece.name] + "} 含有控制字符"};
        address += piece.in_query ? encode_query_value(value) : encode_path_segment(value);
    }
    const Expected<fetch::UrlParts> parts = fetch::split_url(address);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->authority.empty())
        return Error{"得到的地址无效: " + address};
    return address;
}

}  // namespace norvelle::processing
