#pragma once
// norvelle-cli as the tests start it, and what they read its texts with.
#include <string>
#include <vector>

#include "support/test_support.h"

namespace norvelle::test {

// The command of this build.
std::string cli_program();
// The command run with these arguments, its output collected.
ProcessResult cli(const std::vector<std::string>& args);

// The locale variables the command reads its language from; unset when empty.
void set_language(const char* lc_all, const char* lc_messages, const char* lang);
// LANG alone, the other two unset.
void set_language(const char* lang);

// The text with its wrapped lines joined again: a break between two ASCII
// characters stands for a blank, one beside a Chinese character for nothing.
std::string unwrapped(const std::string& text);

}  // namespace norvelle::test
