// Address splitting and the path's extension; the request form of an address.
#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "fetch/fetch.h"
#include "fetch/fetch_internal.h"
#include "fetch/url_internal.h"

namespace norvelle::fetch {
namespace {

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool is_ipv6_literal_char(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

// A bracket may only enclose the whole host ("[::1]" with an optional ":port"),
// and what it encloses must look like an IPv6 address (with an optional zone).
Status check_brackets(const std::string& authority) {
    const bool open = authority.find('[') != std::string::npos;
    const bool close = authority.find(']') != std::string::npos;
    if (open != close) return Error{"Invalid IPv6 URL: unbalanced bracket in the host part \"" + authority + "\""};
    if (!open) return {};

    const std::size_t at = authority.rfind('@');
    const std::string host_port = at == std::string::npos ? authority : authority.substr(at + 1);
    const std::size_t end = host_port.find(']');
    if (host_port.empty() || host_port[0] != '[' || host_port.find('[', 1) != std::string::npos ||
        host_port.find(']', end + 1) != std::string::npos ||
        (end + 1 < host_port.size() && host_port[end + 1] != ':'))
        return Error{"Invalid IPv6 URL: misplaced bracket in the host part \"" + authority + "\""};
    const std::string literal = host_port.substr(1, end - 1);
    const std::size_t zone = literal.find('%');
    const std::string address = literal.substr(0, zone);
    bool ok = address.find(':') != std::string::npos;
    for (char c : address) ok = ok && is_ipv6_literal_char(c);
    if (!ok) return Error{"Invalid IPv6 URL: \"" + literal + "\" is not an IPv6 address"};
    return {};
}

// Browsers drop tabs and line breaks anywhere in an address, and control
// characters and blanks in front of it.
std::string cleaned(const std::string& url) {
    std::string out;
    out.reserve(url.size());
    for (char c : url)
        if (c != '\t' && c != '\r' && c != '\n') out += c;
    std::size_t start = 0;
    while (start < out.size() && static_cast<unsigned char>(out[start]) <= 0x20) ++start;
    return out.substr(start);
}

// The scheme's length (without the colon), or 0 when the address has none.
std::size_t scheme_length(const std::string& url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return 0;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
    for (std::size_t i = 1; i < colon; ++i)
        if (!is_scheme_char(url[i])) return 0;
    return colon;
}

}  // namespace

Expected<UrlParts> split_url(const std::string& raw) {
    const std::string url = cleaned(raw);
    UrlParts parts;
    std::size_t pos = 0;
    if (const std::size_t n = scheme_length(url)) {
        parts.scheme = text::to_lower_ascii(url.substr(0, n));
        pos = n + 1;
    }
    if (url.compare(pos, 2, "//") == 0) {
        const std::size_t end = url.find_first_of("/?#", pos + 2);
        parts.authority = url.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
        if (Status brackets = check_brackets(parts.authority); !brackets) return brackets.error();
        pos = end == std::string::npos ? url.size() : end;
    }
    const std::size_t path_end = url.find_first_of("?#", pos);
    parts.path = url.substr(pos, path_end == std::string::npos ? std::string::npos : path_end - pos);
    if (path_end == std::string::npos) return parts;
    pos = path_end;
    if (url[pos] == '?') {
        const std::size_t hash = url.find('#', pos);
        parts.query = url.substr(pos + 1, hash == std::string::npos ? std::string::npos : hash - pos - 1);
        pos = hash == std::string::npos ? url.size() : hash;
    }
    if (pos < url.size()) parts.fragment = url.substr(pos + 1);
    return parts;
}

Expected<std::string> path_extension(const std::string& url) {
    const Expected<UrlParts> parts = split_url(url);
    if (!parts) return parts.error();
    const std::string& path = parts->path;
    const std::string segment = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const std::size_t dot = segment.rfind('.');
    if (dot == std::string::npos) return std::string();
    // A name made only of dots before the last one (".hidden", "..x") has no extension.
    if (segment.find_first_not_of('.') >= dot) return std::string();
    return segment.substr(dot);
}

namespace detail {

Expected<std::string> request_form(const std::string& address) {
    const std::string url = cleaned(address);
    const std::size_t scheme_end = url.find("://");
    if (scheme_length(url) == 0 || scheme_end != scheme_length(url))
        return Error{"the address has no scheme and host: " + address};
    const std::size_t authority_start = scheme_end + 3;
    const std::size_t authority_end = std::min(url.find_first_of("/?#", authority_start), url.size());
    const std::string authority = url.substr(authority_start, authority_end - authority_start);
    if (Status brackets = check_brackets(authority); !brackets) return brackets.error();
    if (authority.empty()) return Error{"the address has no host: " + address};
    for (char c : authority) {
        const auto b = static_cast<unsigned char>(c);
        // Non-ASCII host names are left to the client's IDN support.
        if (b <= 0x20 || b == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}')
            return Error{"the host part of the address holds a character that cannot stand in a request: " +
                         address};
    }

    // The fragment stays with the browser; everything else that cannot stand
    // in a request line is sent as its UTF-8 bytes in %XX form.
    std::string out = url.substr(0, authority_end);
    static const char hex[] = "0123456789ABCDEF";
    bool in_query = false;
    for (std::size_t i = authority_end; i < url.size(); ++i) {
        const char c = url[i];
        const auto b = static_cast<unsigned char>(c);
        if (c == '#') break;
        if (c == '?') in_query = true;
        if (c == '\\' && !in_query) {  // browsers read a backslash in the path as a slash
            out += '/';
            continue;
        }
        const bool encode = b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
                            c == '}' || c == '|' || c == '\\' || c == '^' || (in_query && c == '\'');
        if (encode) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace detail
}  // namespace norvelle::fetch
