/*
 * Reads one cell element into a typed value in two stages: first its body is collected, then the
 * cell's t attribute decides what that body means. The body is tried as one of two fixed byte
 * shapes, and only when that fails does a token scanner walk it from the start tag again.
 * Malformed input raises no error: the result keeps what was known so far, with the type left
 * Empty.
 */
#include "xlsx/cell_value.h"

#include <string>

#include "xlsx/shared_strings.h"
#include "xlsx/xml_scan.h"

namespace norvelle::xlsx {
namespace {

// Matches one exact tag at p, with no attributes or spaces allowed, and moves p past it only on a
// full match. p must not lie beyond the end of xml, as the unsigned subtraction would wrap.
bool take_tag(std::string_view xml, std::size_t& p, bool end_tag, std::string_view prefix, std::string_view local) {
    const std::size_t length = 2 + end_tag + prefix.size() + local.size();
    if (xml.size() - p < length) return false;
    const char* q = xml.data() + p;
    if (*q++ != '<') return false;
    if (end_tag && *q++ != '/') return false;
    for (const char c : prefix)
        if (*q++ != c) return false;
    for (const char c : local)
        if (*q++ != c) return false;
    if (*q != '>') return false;
    p += length;
    return true;
}

}  // namespace

// Works on a copy of pos, so after None both pos and raw are as the caller left them. A cell that
// starts with a formula gives None at the first tag.
SimpleBody simple_body(std::string_view xml, std::size_t& pos, std::string_view cell_name, std::string_view& raw) {
    const std::string_view local = xml::local_name(cell_name);
    const std::string_view prefix = cell_name.substr(0, cell_name.size() - local.size());  // "x:" or ""
    std::size_t p = pos;
    SimpleBody kind = SimpleBody::Value;
    if (!take_tag(xml, p, false, prefix, "v")) {
        if (!take_tag(xml, p, false, prefix, "is") || !take_tag(xml, p, false, prefix, "t")) return SimpleBody::None;
        kind = SimpleBody::InlineText;
    }
    // The text ends at the first "<", and the matching end tag must stand right there; a comment,
    // CDATA section or child element therefore gives None.
    const std::size_t text_end = xml.find('<', p);
    if (text_end == std::string_view::npos) return SimpleBody::None;
    const std::string_view text = xml.substr(p, text_end - p);
    p = text_end;
    if (kind == SimpleBody::Value ? !take_tag(xml, p, true, prefix, "v")
                                  : !take_tag(xml, p, true, prefix, "t") || !take_tag(xml, p, true, prefix, "is"))
        return SimpleBody::None;
    if (!take_tag(xml, p, true, prefix, local)) return SimpleBody::None;
    raw = text;
    pos = p;
    return kind;
}

CellValue parse_cell_value(std::string_view cell_xml, const SharedStrings* strings) {
    CellValue result;
    xml::Scanner sc(cell_xml);
    xml::Token t;
    if (!sc.next(t) || t.kind != xml::Token::StartTag) return result;
    std::string_view type = "n";
    bool has_type = false, has_vm = false;
    std::string_view attrs = t.attrs, name, raw;
    while (xml::next_attribute(attrs, name, raw)) {
        // The first of a repeated attribute counts, as find_attribute has it.
        if (name == "t" && !has_type) {
            type = raw;
            has_type = true;
        } else if (name == "vm" && !has_vm) {
            xml::parse_uint(raw, result.value_metadata);
            has_vm = true;
        }
    }
    if (t.self_closing) return result;
    const std::string_view cell_name = t.name;
    std::string v, f, inline_text;
    bool has_v = false, has_inline = false;
    // A copy of the position: sc itself stays just after the start tag, so the token pass can
    // still see the whole body.
    std::size_t body_end = sc.pos();
    std::string_view text;
    std::string decoded;
    switch (simple_body(cell_xml, body_end, cell_name, text)) {
    case SimpleBody::Value:
        has_v = xml::decode(text, v);
        break;
    case SimpleBody::InlineText:
        // Character references are decoded first, then the OOXML escapes in the result. For a
        // plain value the second step waits until the type is known, as only string types use it.
        if (xml::decode(text, decoded)) {
            has_inline = true;
            xml::append_ooxml_decoded(decoded, inline_text);
        }
        break;
    case SimpleBody::None:
        break;
    }
    // Any other body (or a reference that does not decode) is read token by token.
    const bool read_simply = has_v || has_inline;
    // The token pass starts with an empty v, whatever a failed decode wrote to it.
    if (!read_simply) v.clear();
    while (!read_simply && sc.next(t)) {
        if (t.kind == xml::Token::EndTag) {
            if (t.name == cell_name) break;
            continue;
        }
        // Tested before self-closing tags are skipped, so an empty f element still marks the cell
        // as having a formula.
        if (t.kind == xml::Token::StartTag && xml::local_name(t.name) == "f") result.has_formula = true;
        if (t.kind != xml::Token::StartTag || t.self_closing) continue;
        const std::string_view local = xml::local_name(t.name);
        if (local == "v") {
            has_v = true;
            if (!xml::read_text_of(sc, v)) return result;
        } else if (local == "f") {
            if (!xml::read_text_of(sc, f)) return result;
        } else if (local == "is") {
            has_inline = true;
            // The string item is read from the bytes, not through sc, so the scanner is set up
            // anew at the position where that read ended.
            std::size_t pos = sc.pos();
            std::string error;
            if (!read_string_item(cell_xml, pos, inline_text, error)) return result;
            sc = xml::Scanner(cell_xml, pos);
        } else {
            // Skipped whole, so that a v or f nested in some other child is not taken for the
            // cell's own.
            std::size_t end = 0;
            std::string error;
            if (!xml::skip_subtree(sc, t.name, end, error)) return result;
        }
    }
    result.formula = f;
    if (type == "s") {
        std::uint32_t index = 0;
        // Without a table, or with an index that is not below its size, the cell stays Empty.
        if (has_v && strings && xml::parse_uint(v, index) && index < strings->size()) {
            result.type = CellType::Text;
            result.text = std::string(strings->at(index));
        }
    } else if (type == "inlineStr" || (has_inline && !has_v)) {
        result.type = CellType::Text;
        result.text = has_inline ? inline_text : xml::decode_ooxml_escapes(v);
    } else if (type == "str") {
        result.type = CellType::Text;
        result.text = xml::decode_ooxml_escapes(v);
    } else if (type == "b") {
        if (has_v) {
            result.type = CellType::Boolean;
            result.text = (v == "1" || v == "true") ? "TRUE" : "FALSE";
        }
    } else if (type == "e") {
        if (has_v) {
            result.type = CellType::Error;
            result.text = v;
        }
    } else if (type == "d") {
        if (has_v) {
            result.type = CellType::Text;
            result.text = v;
        }
    } else if (has_v && !v.empty()) {
        result.type = CellType::Number;
        result.text = v;
    }
    return result;
}

}  // namespace norvelle::xlsx
