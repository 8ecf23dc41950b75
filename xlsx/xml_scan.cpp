/*
 * Reads XML as a flat run of tokens and converts text between its escaped and plain forms.
 * Scanner::next moves one position through the document and hands out views into it, so the
 * document's bytes must outlive the tokens. The scanner does not check nesting; skip_subtree does
 * that with a stack of names, and read_text_of just counts depth. Both carry on from a start tag
 * the caller has already read. Attributes and text stay raw until a caller passes them to decode,
 * and the _xHHHH_ escapes of spreadsheet strings are a separate layer on top.
 */
#include "xlsx/xml_scan.h"

#include <cstring>

#include "common/text.h"

namespace norvelle::xlsx::xml {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A name ends at whatever can follow it in a tag. Other characters are accepted, so this is looser
// than the XML rules for names.
bool is_name_char(char c) {
    return !(is_space(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' || c == '\'');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// next moves pos_ only once a token is complete, so the offset reported is where the failing
// markup starts, and another call fails at the same place.
bool Scanner::fail(const char* what) {
    error_ = what;
    error_ += " (offset " + std::to_string(pos_) + ")";
    return false;
}

// Only the fields that belong to the token's kind are set. A text token keeps the name and attrs
// of an earlier tag, so callers must look at kind first.
bool Scanner::next(Token& t) {
    const std::size_t n = doc_.size();
    for (;;) {
        if (pos_ >= n) return false;
        const char* base = doc_.data();
        if (base[pos_] != '<') {
            const void* lt = std::memchr(base + pos_, '<', n - pos_);
            const std::size_t stop = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - base) : n;
            t.kind = Token::Text;
            t.cdata = false;
            t.text = doc_.substr(pos_, stop - pos_);
            t.begin = pos_;
            t.end = stop;
            pos_ = stop;
            return true;
        }
        if (pos_ + 1 >= n) return fail("unexpected end of document");
        const char c = base[pos_ + 1];
        if (c == '?') {
            const std::size_t e = doc_.find("?>", pos_ + 2);
            if (e == std::string_view::npos) return fail("unterminated processing instruction");
            // Skipped markup still splits the text around it: "a<!--x-->b" arrives as two text
            // tokens, which a reader has to join.
            pos_ = e + 2;
            continue;
        }
        if (c == '!') {
            // compare cuts its range at the end of the document, so a short tail just compares
            // unequal and is not read past.
            if (doc_.compare(pos_, 4, "<!--") == 0) {
                const std::size_t e = doc_.find("-->", pos_ + 4);
                if (e == std::string_view::npos) return fail("unterminated comment");
                pos_ = e + 3;
                continue;
            }
            if (doc_.compare(pos_, 9, "<![CDATA[") == 0) {
                const std::size_t e = doc_.find("]]>", pos_ + 9);
                if (e == std::string_view::npos) return fail("unterminated CDATA section");
                t.kind = Token::Text;
                t.cdata = true;
                // The text leaves out the 9 characters of the opening marker and the closing
                // "]]>", while begin and end cover the whole section.
                t.text = doc_.substr(pos_ + 9, e - pos_ - 9);
                t.begin = pos_;
                t.end = e + 3;
                pos_ = e + 3;
                return true;
            }
            if (doc_.compare(pos_, 9, "<!DOCTYPE") == 0) return fail("document type declarations (DTD) are refused");
            return fail("unexpected markup declaration");
        }
        const std::size_t begin = pos_;
        const bool end_tag = c == '/';
        std::size_t p = pos_ + (end_tag ? 2 : 1);
        const std::size_t name_begin = p;
        while (p < n && is_name_char(base[p])) ++p;
        if (p == name_begin) return fail("malformed tag");
        t.name = doc_.substr(name_begin, p - name_begin);
        // Find the closing '>' outside quoted attribute values.
        const std::size_t attrs_begin = p;
        // XML allows '>' inside a quoted value, so in a="x>y" the first '>' must not end the tag.
        // quote holds the character that opened the value, and only the same one closes it.
        char quote = 0;
        while (p < n) {
            const char ch = base[p];
            if (quote) {
                if (ch == quote) quote = 0;
            } else if (ch == '"' || ch == '\'') {
                quote = ch;
            } else if (ch == '>') {
                break;
            } else if (ch == '<') {
                return fail("'<' inside a tag");
            }
            ++p;
        }
        if (p >= n) return fail("unterminated tag");
        std::size_t attrs_end = p;
        t.self_closing = false;
        // Only a slash directly before '>' counts. One at the end of a quoted value is followed by
        // its quote, so it is never mistaken for this. Cutting it off keeps it out of attrs.
        if (!end_tag && attrs_end > attrs_begin && base[attrs_end - 1] == '/') {
            t.self_closing = true;
            --attrs_end;
        }
        t.kind = end_tag ? Token::EndTag : Token::StartTag;
        t.attrs = doc_.substr(attrs_begin, attrs_end - attrs_begin);
        t.begin = begin;
        t.end = p + 1;
        pos_ = p + 1;
        return true;
    }
}

// On success attrs is moved past the closing quote, ready for the next call. On failure it stays
// put, and the result is false both at the end of the attributes and at a malformed one, so
// callers cannot tell the two apart.
bool next_attribute(std::string_view& attrs, std::string_view& name, std::string_view& raw_value) {
    std::size_t p = 0;
    const std::size_t n = attrs.size();
    while (p < n && is_space(attrs[p])) ++p;
    if (p >= n) return false;
    const std::size_t nb = p;
    while (p < n && is_name_char(attrs[p])) ++p;
    if (p == nb) return false;
    name = attrs.substr(nb, p - nb);
    while (p < n && is_space(attrs[p])) ++p;
    if (p >= n || attrs[p] != '=') return false;
    ++p;
    while (p < n && is_space(attrs[p])) ++p;
    if (p >= n || (attrs[p] != '"' && attrs[p] != '\'')) return false;
    // The value runs to the same quote character that opened it, so the other kind may appear
    // inside.
    const char q = attrs[p++];
    const std::size_t vb = p;
    while (p < n && attrs[p] != q) ++p;
    if (p >= n) return false;
    raw_value = attrs.substr(vb, p - vb);
    attrs = attrs.substr(p + 1);
    return true;
}

// The whole qualified name must match, so "s" does not find "x:s". The search stops at the first
// malformed attribute, and those after it are not seen.
bool find_attribute(std::string_view attrs, std::string_view qname, std::string_view& raw_value) {
    std::string_view name, value;
    while (next_attribute(attrs, name, value)) {
        if (name == qname) {
            raw_value = value;
            return true;
        }
    }
    return false;
}

std::string_view local_name(std::string_view qname) {
    const std::size_t colon = qname.find(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

std::string_view prefix_of(std::string_view qname) {
    const std::size_t colon = qname.find(':');
    return colon == std::string_view::npos ? std::string_view{} : qname.substr(0, colon);
}

// Text is appended as it is resolved, so after a failure out may already hold the part before the
// bad reference.
bool decode(std::string_view raw, std::string& out) {
    std::size_t p = 0;
    const std::size_t n = raw.size();
    while (p < n) {
        const std::size_t amp = raw.find('&', p);
        if (amp == std::string_view::npos) {
            out.append(raw.data() + p, n - p);
            return true;
        }
        out.append(raw.data() + p, amp - p);
        const std::size_t semi = raw.find(';', amp + 1);
        // The limit keeps a stray '&' from being paired with a distant semicolon. The longest code
        // point in hexadecimal, &#x10FFFF;, has a distance of 9 and fits.
        if (semi == std::string_view::npos || semi - amp > 12) return false;
        const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
        if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "amp") out += '&';
        else if (ref == "quot") out += '"';
        else if (ref == "apos") out += '\'';
        else if (ref.size() >= 2 && ref[0] == '#') {
            std::uint32_t cp = 0;
            const bool hex = ref[1] == 'x';
            const std::size_t start = hex ? 2 : 1;
            if (start >= ref.size()) return false;
            for (std::size_t i = start; i < ref.size(); ++i) {
                const int d = hex ? hex_value(ref[i]) : (ref[i] >= '0' && ref[i] <= '9' ? ref[i] - '0' : -1);
                if (d < 0) return false;
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
                // Checking after each digit also prevents overflow: cp is at most 0x10FFFF before
                // it is multiplied, which leaves ample room in 32 bits. For &#x41; cp goes 4, then
                // 4 * 16 + 1 = 65, the letter A.
                if (cp > 0x10FFFF) return false;
            }
            text::append_utf8(out, cp);
        } else {
            return false;
        }
        p = semi + 1;
    }
    return true;
}

void escape_text(std::string_view text, std::string& out) {
    for (const char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        // XML parsers turn a bare carriage return into a line feed, so it survives only as a
        // reference.
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
}

void escape_attribute(std::string_view text, std::string& out) {
    for (const char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        // Parsers replace line breaks and tabs in attribute values with spaces; written as
        // references they are read back unchanged.
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        case '\t': out += "&#9;"; break;
        default: out += c;
        }
    }
}

namespace {
bool is_escape_at(std::string_view s, std::size_t i, std::uint32_t* cp) {
    // The length test comes first, so the fixed positions after it, up to i + 6, stay inside the
    // text.
    if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return false;
    std::uint32_t v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int d = hex_value(s[k]);
        if (d < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    if (cp) *cp = v;
    return true;
}
}  // namespace

std::string decode_ooxml_escapes(std::string_view text) {
    std::string out;
    append_ooxml_decoded(text, out);
    return out;
}

void append_ooxml_decoded(std::string_view text, std::string& out) {
    // Text without "_x" cannot hold an escape, so it is copied in one step.
    if (text.find("_x") == std::string_view::npos) {
        out.append(text);
        return;
    }
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        if (is_escape_at(text, i, &cp)) {
            text::append_utf8(out, cp);
            // Going on after the closing underscore means it cannot open another escape.
            // "_x005F_x0041_" therefore decodes to an underscore followed by the plain text
            // "x0041_", not to the letter A.
            i += 7;
        } else {
            out += text[i++];
        }
    }
}

std::string encode_ooxml_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    static const char* hex = "0123456789ABCDEF";
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The unsigned type matters: where char is signed, bytes of non-ASCII characters would be
        // negative and pass the test below as control characters.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Tab, line feed and carriage return are left alone because XML can carry them. A vertical
        // tab, 0x0B, becomes _x000B_.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out += "_x00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            // Only the underscore is replaced and the rest is copied as usual, so the literal text
            // "_x0041_" becomes "_x005F_x0041_", which append_ooxml_decoded turns back into the
            // same text.
            out += '_';
        } else if (c == '_' && is_escape_at(text, i, nullptr)) {
            out += "_x005F_";  // a literal that would otherwise read as an escape
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// out is written only on success, so a caller can set a default beforehand, as
// WorksheetPart::style_index does.
bool parse_uint(std::string_view s, std::uint32_t& out) {
    if (s.empty() || s.size() > 9) return false;
    std::uint32_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    out = v;
    return true;
}

// Reads up to the end tag matching `name` (whose start tag was just read).
bool skip_subtree(Scanner& sc, std::string_view name, std::size_t& end, std::string& error) {
    // The stack starts with the element whose tag the caller has read. That tag must not have been
    // self-closing, as no end tag would follow to empty the stack.
    NameStack stack;
    stack.push(name);
    Token t;
    while (sc.next(t)) {
        if (t.kind == Token::StartTag) {
            // A self-closing tag yields no end tag token, so pushing it would make the next end
            // tag look mismatched.
            if (!t.self_closing) stack.push(t.name);
        } else if (t.kind == Token::EndTag) {
            if (stack.back() != t.name) {
                error = "mismatched end tag </" + std::string(t.name) + "> (offset " + std::to_string(t.begin) + ")";
                return false;
            }
            stack.pop();
            if (stack.empty()) {
                end = t.end;
                return true;
            }
        }
    }
    // next returns false both at the end of the document and on an error, and only the scanner's
    // error text tells which; running out of input here is a failure too.
    error = sc.error().empty() ? "unexpected end of document" : sc.error();
    return false;
}

// Appends the text directly inside the element whose start tag was just read, up to its end tag.
bool read_text_of(Scanner& sc, std::string& out) {
    Token t;
    // Starts at 1 for the element already opened, which must not be self-closing, or the text of
    // whatever follows would be taken. Only depth is counted; end tag names are not compared.
    std::size_t depth = 1;
    while (sc.next(t)) {
        if (t.kind == Token::StartTag) {
            if (!t.self_closing) ++depth;
        } else if (t.kind == Token::EndTag) {
            if (--depth == 0) return true;
        } else if (depth == 1) {
            // CDATA is appended as it stands, since "&amp;" inside it means those five characters
            // and not a reference.
            if (t.cdata) out.append(t.text);
            else if (!decode(t.text, out)) return false;
        }
    }
    return false;
}

}  // namespace norvelle::xlsx::xml
