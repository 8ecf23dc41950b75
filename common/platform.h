#pragma once
#include <cstddef>
// The one place for operating-system specific calls. Paths are UTF-8 text
// everywhere else; they become native paths only here, at the file-system edge.
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/expected.h"

namespace norvelle::platform {

std::tm local_time(std::time_t t);

std::filesystem::path to_path(const std::string& utf8);
std::string to_utf8(const std::filesystem::path& path);

// `folder` joined with `name` by the platform's separator, UTF-8.
std::string join_path(const std::string& folder, const std::string& name);

// The path with the platform's own separators, for every path shown to a user:
// on Windows "C:/Users/a\b" becomes "C:\Users\a\b"; unchanged elsewhere.
std::string native_separators(const std::string& utf8);

// The system's description of an error, as UTF-8. Windows describes its own
// errors in the local code page, so a plain message() would be mojibake there.
std::string error_text(const std::error_code& code);
// The same for the last error of the calling thread (GetLastError / errno),
// and for a C library error number.
std::string last_error_text();
std::string errno_text(int value);
// A message from a library that may hand out the local code page (on Windows,
// texts made from system messages), as UTF-8: valid UTF-8 stays as it is, other
// text is converted from the local code page there and repaired elsewhere.
std::string local_text(const std::string& text);
// An exception's text as UTF-8: system and file-system errors are described
// again through error_text, anything else goes through local_text.
std::string exception_text(const std::exception& e);

// Renames `from` to `to`, failing (with a description) when `to` exists.
// A rename refused because another program holds a file for a moment (a virus
// scanner, an indexer) is tried again for about a second.
Status rename_no_replace(const std::string& from, const std::string& to);

// Moves `from` over `to`, replacing a file there in one step; retried like
// rename_no_replace.
Status replace_file(const std::string& from, const std::string& to);

// Gives the file at `from` a second name `to`, replacing any file there: a hard
// link where the file system allows one, else a copy. A hard link shares its
// bytes, so neither name may be rewritten in place afterwards.
Status link_or_copy_file(const std::string& from, const std::string& to);

// Whether a regular file stands at `path` (or a link to one); false on any error.
bool is_regular_file(const std::string& path);

// Whether the entry at `path` itself is a symbolic link or, on Windows, any
// reparse point (a junction, a mount point): something that leads elsewhere.
bool is_link_or_junction(const std::string& path);

// Whether a rename that failed with this system error code may succeed when tried
// again shortly: another program holds one of the files. Never on POSIX systems.
bool rename_worth_retrying(const std::error_code& code);

// What a failed file-system call means for the user, as far as the fix
// differs: another folder (no permission), a fuller disk, another program.
enum class FileProblem { Other, NoPermission, DiskFull, HeldByAnotherProgram };
FileProblem file_problem(const std::error_code& code);
// What to do about a file the program cannot write, in the user's words, when
// the error says it ("没有写入权限，请选择其他导出位置"); empty for any other error.
std::string write_problem_text(const std::error_code& code);

// Makes a console show the UTF-8 that the program writes (Windows consoles
// start in the local code page) and puts the console's code page back when the
// process exits; nothing to do elsewhere.
void use_utf8_console();

// Whether standard output / standard error is a terminal (a console window on
// Windows), not a pipe or a file.
bool stdout_is_terminal();
bool stderr_is_terminal();

// Writing to a closed pipe or socket fails with an error instead of ending the
// process (SIGPIPE); nothing to do on Windows, where it always fails so.
void survive_closed_output();

// The language the user reads, as a locale name ("zh_CN.UTF-8", "zh-CN",
// "en_US"): on Windows the user's interface language, elsewhere the first of
// LC_ALL, LC_MESSAGES and LANG that is set and not empty. Empty when none says.
std::string user_language();

// The program's arguments as UTF-8, argv[0] first. On Windows they are read
// from the wide command line: the narrow argv holds the local code page, which
// turns characters outside it into "?".
std::vector<std::string> arguments(int argc, char** argv);

// An environment variable's value as UTF-8; nothing when it is not set.
std::optional<std::string> environment_variable(const std::string& name);
void set_environment_variable(const std::string& name, const std::string& value);

// The current user's proxy settings (Windows' Internet Options, read through
// WinHTTP). Empty everywhere else and when no proxy is configured.
struct ProxySettings {
    std::string proxy;        // "host:port" or "http=host:port;https=host:port"
    std::string bypass;       // "<local>;*.example.com"
    bool automatic = false;   // a PAC script or automatic detection is configured
};
ProxySettings system_proxy_settings();

// The folder that holds the running executable, UTF-8.
std::string executable_dir();

// The current user's folder for this program's cached downloads, UTF-8:
// %LOCALAPPDATA%\Norvelle\cache on Windows, $XDG_CACHE_HOME/norvelle (an
// absolute one) or ~/.cache/norvelle elsewhere. Empty when neither is known.
// Not created here.
std::string user_cache_dir();

// Caps the C library's heap arenas for threads created from now on. Each thread of
// the image library would otherwise get an arena of its own that keeps the freed
// image buffers of that thread resident. No effect where the C library has none.
void limit_heap_arenas(int count);
// Blocks from `bytes` on get a mapping of their own that goes back to the system
// when freed. glibc otherwise raises this bound to the largest block freed so
// far, and image buffers then stay resident in the heap after their image is done.
void map_large_blocks(std::size_t bytes);

// This process's id, e.g. to make file names that no other process makes.
unsigned long process_id();

// The processors this process may run on (its affinity), at least 1.
int usable_cores();

}  // namespace norvelle::platform
