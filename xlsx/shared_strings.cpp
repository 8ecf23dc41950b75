/*
 * Turns the shared string table into one text buffer plus offsets, so a lookup by index is a view
 * and allocates nothing. load() scans the part and, at an item, hands over to read_string_item(),
 * which appends the item's text and reports where it ended; load() restarts its scanner from
 * there. Views from at() point into the buffer, so a new load() invalidates them.
 */
#include "xlsx/shared_strings.h"

#include "xlsx/xml_scan.h"

namespace norvelle::xlsx {

bool read_string_item(std::string_view xml, std::size_t& pos, std::string& out, std::string& error) {
    xml::Scanner scanner(xml, pos);
    xml::Token t;
    // depth 0 = inside the item; names on the way down tell whether a <t> counts.
    xml::NameStack stack;
    bool in_text = false;
    std::string raw;
    while (scanner.next(t)) {
        if (t.kind == xml::Token::StartTag) {
            // A self-closing element has no end tag to pop it again, so it must not be pushed.
            if (t.self_closing) continue;
            stack.push(t.name);
            const std::string_view local = xml::local_name(t.name);
            // A text run: <t> directly in the item, or in an <r> directly in the item.
            in_text = local == "t" && (stack.size() == 1 || (stack.size() == 2 && xml::local_name(stack[0]) == "r"));
        } else if (t.kind == xml::Token::EndTag) {
            if (stack.empty()) {  // the item's own end tag
                pos = t.end;
                xml::append_ooxml_decoded(raw, out);
                return true;
            }
            if (stack.back() != t.name) {
                error = "mismatched end tag </" + std::string(t.name) + ">";
                return false;
            }
            stack.pop();
            in_text = false;
        } else if (in_text) {
            if (t.cdata) raw.append(t.text);
            else if (!xml::decode(t.text, raw)) {
                error = "bad character reference";
                return false;
            }
        }
    }
    error = scanner.error().empty() ? "unexpected end of document" : scanner.error();
    return false;
}

Status SharedStrings::load(std::string_view xml, const std::string& part_name) {
    text_.clear();
    // Entry i runs from offsets_[i] to offsets_[i + 1], hence the leading 0: the texts ab, empty
    // and c give 0, 2, 2, 3.
    offsets_.assign(1, 0);
    const auto bad = [&](const std::string& what) {
        return Error{"工作簿部件 " + part_name + " 不是有效的 XML: " + what};
    };
    xml::Scanner scanner(xml);
    xml::Token t;
    int depth = 0;
    std::string error;
    text_.reserve(xml.size() / 3);
    while (scanner.next(t)) {
        if (t.kind == xml::Token::StartTag) {
            if (depth == 1 && xml::local_name(t.name) == "si") {
                if (!t.self_closing) {
                    std::size_t pos = t.end;
                    if (!read_string_item(xml, pos, text_, error)) return bad(error);
                    // The item's end tag is already consumed, so depth stays at 1.
                    scanner = xml::Scanner(xml, pos);
                }
                // A self-closing item still takes an entry, an empty one; skipping it would shift
                // the index of the items after it.
                offsets_.push_back(text_.size());
                continue;
            }
            if (!t.self_closing) ++depth;
        } else if (t.kind == xml::Token::EndTag) {
            --depth;
        }
    }
    if (!scanner.error().empty()) return bad(scanner.error());
    return {};
}

std::string_view SharedStrings::at(std::size_t index) const {
    if (index + 1 >= offsets_.size()) return {};
    return std::string_view(text_).substr(offsets_[index], offsets_[index + 1] - offsets_[index]);
}

}  // namespace norvelle::xlsx
