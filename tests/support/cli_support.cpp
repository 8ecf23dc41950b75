/*
 * Helpers for command-line tests: run the program, choose the message language through the test
 * process's own environment, and rejoin wrapped text.
 */
#include "support/cli_support.h"

#include <cstdlib>
#include <utility>

namespace norvelle::test {

std::string cli_program() { return std::string(NORVELLE_BIN_DIR) + "/norvelle-cli"; }

ProcessResult cli(const std::vector<std::string>& args) { return run_process(cli_program(), args); }

void set_language(const char* lc_all, const char* lc_messages, const char* lang) {
    const std::pair<const char*, const char*> variables[] = {
        {"LC_ALL", lc_all}, {"LC_MESSAGES", lc_messages}, {"LANG", lang}};
    for (const auto& [name, value] : variables) {
        // An empty string unsets the variable; null is not accepted, since the pointer is
        // dereferenced.
        if (*value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
}

// LC_ALL and LC_MESSAGES are cleared because either would override LANG.
void set_language(const char* lang) { set_language("", "", lang); }

std::string unwrapped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            out += text[i];
            continue;
        }
        std::size_t next = i + 1;
        while (next < text.size() && text[next] == ' ') ++next;
        if (next >= text.size()) break;
        // "ab\n  cd" becomes "ab cd", but a non-ASCII byte on either side joins directly, as in
        // scripts written without spaces.
        if (!out.empty() && static_cast<unsigned char>(out.back()) < 0x80 && static_cast<unsigned char>(text[next]) < 0x80)
            out += ' ';
        i = next - 1;
    }
    return out;
}

}  // namespace norvelle::test
