/*
 * Wraps what differs between Windows and POSIX systems: paths, error texts, renames, terminals,
 * environment, proxy, processor count and heap settings. Strings cross this boundary as UTF-8 and
 * become UTF-16 just around the Windows calls. The renames share one retry loop, which goes on
 * only for the errors that rename_worth_retrying() accepts, and failures come back as a Status
 * whose text is built by error_text().
 */
#include "common/platform.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/text.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <winhttp.h>
#else
#include <cstdio>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <limits.h>
#include <sched.h>
#include <unistd.h>
#endif

namespace norvelle::platform {

// Uses the reentrant calls, since std::localtime fills one buffer shared by all threads. The two
// take their arguments in opposite order.
std::tm local_time(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

// A plain std::string would be read in the local code page on Windows; u8path says that the bytes
// are UTF-8.
std::filesystem::path to_path(const std::string& utf8) { return std::filesystem::u8path(utf8); }

std::string to_utf8(const std::filesystem::path& path) { return path.u8string(); }

// An absolute name replaces the folder instead of being added to it, as the path operator / has
// it.
std::string join_path(const std::string& folder, const std::string& name) {
    // A folder from Qt's pickers has forward slashes on Windows too; the joined
    // path is shown and written, so it gets one kind of separator.
    return native_separators(to_utf8(to_path(folder) / to_path(name)));
}

// Elsewhere a backslash may be part of a file name, so the text is returned as it is.
std::string native_separators(const std::string& utf8) {
#ifdef _WIN32
    std::string out = utf8;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
#else
    return utf8;
#endif
}

#ifdef _WIN32
namespace {

// The first call measures and the second fills. The length leaves out any terminator, so none ends
// up in the string.
std::string narrow(const wchar_t* text, int length) {
    if (length <= 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    return out;
}

std::string narrow(const std::wstring& text) { return narrow(text.data(), static_cast<int>(text.size())); }

std::wstring widen(const std::string& utf8) {
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Gives the system's own text for a code, without the line break it ends with, so that callers can
// add ": 'path'" to it.
std::string windows_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n ? narrow(buffer, static_cast<int>(n)) : std::string();
    // The system allocated this buffer, and it has to go back through LocalFree.
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // A code the system has no text for still gives a message that can be looked up.
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

std::string errno_message(int value) {
    wchar_t buffer[256];
    if (_wcserror_s(buffer, 256, value) != 0) return "error " + std::to_string(value);
    return narrow(buffer, static_cast<int>(wcslen(buffer)));
}

}  // namespace
#endif

// On Windows the two standard categories are looked up through wide-character calls, so the text
// does not depend on the local code page. Other categories use their own message, made valid
// UTF-8.
std::string error_text(const std::error_code& code) {
#ifdef _WIN32
    if (code.category() == std::system_category()) return windows_message(static_cast<DWORD>(code.value()));
    if (code.category() == std::generic_category()) return errno_message(code.value());
#endif
    return text::valid_utf8(code.message());
}

std::string errno_text(int value) { return error_text(std::error_code(value, std::generic_category())); }

// Call it straight after the failure: another system call in between may replace the stored error.
std::string last_error_text() {
#ifdef _WIN32
    return error_text(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
#else
    return error_text(std::error_code(errno, std::generic_category()));
#endif
}

// For text of unknown encoding. What is already valid UTF-8 is kept; on Windows the rest is read
// in the local code page, and what cannot be converted goes through valid_utf8().
std::string local_text(const std::string& text) {
    if (text::is_valid_utf8(text)) return text;
#ifdef _WIN32
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n > 0) {
        std::wstring wide(static_cast<std::size_t>(n), L'\0');
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
        return narrow(wide);
    }
#endif
    return text::valid_utf8(text);
}

std::string exception_text(const std::exception& e) {
    // Tested before system_error, its base class, which would match as well and lose the two
    // paths.
    if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        std::string out = error_text(fs->code());
        if (!fs->path1().empty()) out += ": '" + native_separators(to_utf8(fs->path1())) + "'";
        if (!fs->path2().empty()) out += " -> '" + native_separators(to_utf8(fs->path2())) + "'";
        return out;
    }
    if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) return error_text(sys->code());
    return local_text(e.what());
}

// Tells a hold that may soon pass from a lasting failure. Elsewhere than on Windows the answer is
// no, so with_retries() makes a single try there.
bool rename_worth_retrying(const std::error_code& code) {
#ifdef _WIN32
    if (code.category() != std::system_category()) return false;
    // A file opened without FILE_SHARE_DELETE refuses the rename with a sharing
    // violation; some scanners make it an access denial instead.
    const int v = code.value();
    return v == ERROR_SHARING_VIOLATION || v == ERROR_LOCK_VIOLATION || v == ERROR_ACCESS_DENIED;
#else
    (void)code;
    return false;
#endif
}

// Sorts an error into the few kinds a user can act on. The Windows codes are matched by number
// first, as not each of them need map to a portable condition; the rest are compared with portable
// conditions, which fits codes of both standard categories.
FileProblem file_problem(const std::error_code& code) {
    if (!code) return FileProblem::Other;
#ifdef _WIN32
    if (code.category() == std::system_category()) {
        switch (code.value()) {
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT: return FileProblem::NoPermission;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return FileProblem::DiskFull;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return FileProblem::HeldByAnotherProgram;
        default: break;
        }
    }
#endif
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
        code == std::errc::read_only_file_system)
        return FileProblem::NoPermission;
    if (code == std::errc::no_space_on_device) return FileProblem::DiskFull;
#ifdef EDQUOT
    // A used-up quota is treated as a full disk, since freeing space is the remedy for both.
    if (code.default_error_condition() == std::error_condition(EDQUOT, std::generic_category()))
        return FileProblem::DiskFull;
#endif
    return FileProblem::Other;
}

// Empty for a problem of no known kind, so the caller has to test for that before showing it.
std::string write_problem_text(const std::error_code& code) {
    switch (file_problem(code)) {
    case FileProblem::NoPermission: return "没有写入权限，请选择其他导出位置";
    case FileProblem::DiskFull: return "磁盘空间不足，请清理磁盘或选择其他导出位置";
    case FileProblem::HeldByAnotherProgram: return "文件被其他程序占用，请关闭该程序后再试";
    case FileProblem::Other: break;
    }
    return {};
}

namespace {

// Runs `attempt` (which returns the error of one try) until it succeeds, fails
// for good, or about a second has gone by.
template <class Attempt>
std::error_code with_retries(Attempt attempt) {
    // Ten tries with nine pauses of 100 ms between them: about 0.9 seconds of waiting at the most,
    // plus the tries themselves.
    constexpr int ATTEMPTS = 10;
    constexpr auto PAUSE = std::chrono::milliseconds(100);
    std::error_code ec;
    for (int i = 0; i < ATTEMPTS; ++i) {
        ec = attempt();
        if (!ec || !rename_worth_retrying(ec)) return ec;
        // No pause after the last try, as nothing follows it.
        if (i + 1 < ATTEMPTS) std::this_thread::sleep_for(PAUSE);
    }
    return ec;
}

std::string describe_rename(const std::error_code& ec, const std::string& from, const std::string& to) {
    return error_text(ec) + ": '" + native_separators(from) + "' -> '" + native_separators(to) + "'";
}

}  // namespace

// The check for an existing target and the move are one system call, so a file made by another
// program in between is not overwritten. A separate existence test would leave that gap.
Status rename_no_replace(const std::string& from, const std::string& to) {
#ifdef _WIN32
    const std::wstring wfrom = to_path(from).wstring();
    const std::wstring wto = to_path(to).wstring();
    const std::error_code ec = with_retries([&] {
        // Without the replace flag, the call fails when the target exists.
        if (MoveFileExW(wfrom.c_str(), wto.c_str(), 0)) return std::error_code();
        return std::error_code(static_cast<int>(GetLastError()), std::system_category());
    });
#else
    const std::error_code ec = with_retries([&] {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::error_code();
        if (errno == EINVAL || errno == ENOSYS) {
            // File systems without RENAME_NOREPLACE: a hard link fails on an existing target.
            if (::link(from.c_str(), to.c_str()) == 0) {
                ::unlink(from.c_str());
                return std::error_code();
            }
        }
        // When the link was tried and failed, errno holds its error and no longer that of the
        // rename.
        return std::error_code(errno, std::generic_category());
    });
#endif
    if (!ec) return {};
    return Error{describe_rename(ec, from, to)};
}

// An existing target is replaced. Neither branch copies the data, so both paths must be on the
// same volume.
Status replace_file(const std::string& from, const std::string& to) {
#ifdef _WIN32
    const std::wstring wfrom = to_path(from).wstring();
    const std::wstring wto = to_path(to).wstring();
    const std::error_code ec = with_retries([&] {
        if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return std::error_code();
        return std::error_code(static_cast<int>(GetLastError()), std::system_category());
    });
#else
    const std::error_code ec = with_retries([&] {
        std::error_code e;
        std::filesystem::rename(to_path(from), to_path(to), e);
        return e;
    });
#endif
    if (!ec) return {};
    return Error{describe_rename(ec, from, to)};
}

// Prefers a hard link, which takes no further space but shares its content with the source:
// writing into one in place changes the other.
Status link_or_copy_file(const std::string& from, const std::string& to) {
    // Made under a name of its own beside the target and moved over it, so the
    // target is never half a copy.
    const std::string temp = to + ".link-" + std::to_string(process_id());
    const std::filesystem::path temp_path = to_path(temp);
    std::error_code ec;
    // Clears what a stopped run with the same id may have left, because a hard link cannot be made
    // over an existing file.
    std::filesystem::remove(temp_path, ec);
    std::filesystem::create_hard_link(to_path(from), temp_path, ec);
    // Links fail across volumes and on file systems that have none, so a copy is tried next; its
    // error is the one reported.
    if (ec) {
        ec.clear();
        std::filesystem::copy_file(to_path(from), temp_path, std::filesystem::copy_options::overwrite_existing, ec);
    }
    if (ec) {
        // A second error code, so that the clean-up does not overwrite the reason reported below.
        std::error_code ignored;
        std::filesystem::remove(temp_path, ignored);
        return Error{error_text(ec) + ": '" + from + "' -> '" + to + "'"};
    }
    Status replaced = replace_file(temp, to);
    if (!replaced) std::filesystem::remove(temp_path, ec);
    return replaced;
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    // With the error code passed in, a missing or unreadable path gives false instead of an
    // exception.
    return std::filesystem::is_regular_file(to_path(path), ec);
}

// On Windows a reparse point of whatever kind counts, junctions included. Elsewhere
// symlink_status() looks at the link itself, not at its target.
bool is_link_or_junction(const std::string& path) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(to_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    std::error_code ec;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(to_path(path), ec));
#endif
}

#ifdef _WIN32
namespace {
// 0 until use_utf8_console() has changed the code page.
UINT previous_console_cp = 0;
void restore_console_cp() { SetConsoleOutputCP(previous_console_cp); }
}  // namespace
#endif

void use_utf8_console() {
#ifdef _WIN32
    const UINT current = GetConsoleOutputCP();
    // No console (a window program, output redirected to a file): nothing to restore.
    if (current == 0 || current == CP_UTF8) return;
    if (!SetConsoleOutputCP(CP_UTF8)) return;
    // Only the first change is remembered, so a later call neither overwrites the code page to
    // restore nor registers the handler twice.
    if (previous_console_cp == 0) {
        previous_console_cp = current;
        std::atexit(restore_console_cp);
    }
#endif
}

bool stdout_is_terminal() {
#ifdef _WIN32
    // A console, not a pipe or a file: GetConsoleMode succeeds only on a console handle.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
#else
    return isatty(STDOUT_FILENO) == 1;
#endif
}

bool stderr_is_terminal() {
#ifdef _WIN32
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
#else
    return isatty(STDERR_FILENO) == 1;
#endif
}

void survive_closed_output() {
#ifndef _WIN32
    // Writing to a pipe whose reader has gone then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

// The form differs by system: a name such as "zh-CN" on Windows, the raw variable such as
// "zh_CN.UTF-8" elsewhere. Callers must accept both, and an empty string.
std::string user_language() {
#ifdef _WIN32
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    const LCID id = MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT);
    const int n = LCIDToLocaleName(id, name, LOCALE_NAME_MAX_LENGTH, 0);
    // The count includes the terminator: "zh-CN" gives 6, of which 5 characters are converted.
    return n > 1 ? narrow(name, n - 1) : std::string();
#else
    // In the order the C library ranks them; a variable that is set but empty is passed over.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) return value;
    }
    return {};
#endif
}

// On Windows argv comes in the local code page and may have lost characters, so the wide command
// line is split again.
std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> out;
#ifdef _WIN32
    (void)argv;
    int count = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i], static_cast<int>(wcslen(wide[i]))));
        LocalFree(wide);
        // A different count means that the two splits disagree, and argv is then used instead.
        if (count == argc) return out;
        out.clear();
    }
#endif
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

// Tells an unset variable (no value) from one set to nothing (an empty string).
std::optional<std::string> environment_variable(const std::string& name) {
#ifdef _WIN32
    const std::wstring wname = widen(name);
    // This size includes the terminator, while the second call returns the length without it;
    // hence the resize. A value of "abc" gives 4, then 3.
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    const DWORD written = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(written);
    return narrow(value);
#else
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
#endif
}

void set_environment_variable(const std::string& name, const std::string& value) {
#ifdef _WIN32
    // Both tables: libcurl reads the process environment, getenv the C library's copy.
    SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
    _wputenv_s(widen(name).c_str(), widen(value).c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

// Read from the Windows user's settings. On other systems, or when the call fails, the result
// keeps its defaults.
ProxySettings system_proxy_settings() {
    ProxySettings settings;
#ifdef _WIN32
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return settings;
    if (config.lpszProxy) settings.proxy = narrow(config.lpszProxy, static_cast<int>(wcslen(config.lpszProxy)));
    if (config.lpszProxyBypass)
        settings.bypass = narrow(config.lpszProxyBypass, static_cast<int>(wcslen(config.lpszProxyBypass)));
    // Set for automatic detection and for a configuration script alike; the script's address
    // itself is not passed on.
    settings.automatic = config.fAutoDetect || config.lpszAutoConfigUrl;
    // The call hands over these strings, so each one that is present is freed here.
    if (config.lpszProxy) GlobalFree(config.lpszProxy);
    if (config.lpszProxyBypass) GlobalFree(config.lpszProxyBypass);
    if (config.lpszAutoConfigUrl) GlobalFree(config.lpszAutoConfigUrl);
#endif
    return settings;
}

std::string executable_dir() {
#ifdef _WIN32
    // Room for the longest path Windows allows, so the name is not cut off.
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return to_utf8(std::filesystem::path(buffer).parent_path());
#else
    char buffer[PATH_MAX];
    // readlink() adds no terminator, so the string below is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    return to_utf8(std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n))).parent_path());
#endif
}

// Empty when the variable it is based on is missing or empty, so callers must be ready to go
// without a cache. On Linux a HOME of "/home/u" gives "/home/u/.cache/norvelle".
std::string user_cache_dir() {
#ifdef _WIN32
    const std::optional<std::string> local = environment_variable("LOCALAPPDATA");
    if (!local || local->empty()) return {};
    return join_path(join_path(*local, "Norvelle"), "cache");
#else
    // The XDG rule: a relative value is invalid and ignored.
    const std::optional<std::string> xdg = environment_variable("XDG_CACHE_HOME");
    if (xdg && !xdg->empty() && xdg->front() == '/') return join_path(*xdg, "norvelle");
    const std::optional<std::string> home = environment_variable("HOME");
    if (!home || home->empty()) return {};
    return join_path(join_path(*home, ".cache"), "norvelle");
#endif
}

// glibc gives threads separate heaps, and each can hold on to freed memory; a lower count keeps
// less of it, at the cost of more waiting between threads.
void limit_heap_arenas(int count) {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, count);
#else
    (void)count;
#endif
}

unsigned long process_id() {
#ifdef _WIN32
    return static_cast<unsigned long>(GetCurrentProcessId());
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

// Counts the processors this process may run on, which can be fewer than the machine has when its
// affinity is limited.
int usable_cores() {
    int count = 0;
#ifdef _WIN32
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        // Each round clears the lowest set bit, so the rounds equal the bits: 1011 becomes 1010,
        // 1000, 0, which makes 3.
        for (; process; process &= process - 1) ++count;
    }
#elif defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
#endif
    // Also the way out when the affinity cannot be read. hardware_concurrency() may itself return
    // 0, so the result is held to at least 1.
    if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
    return count > 0 ? count : 1;
}

// From this size on, glibc maps a block by itself and gives it back to the system when it is
// freed. Setting the threshold also stops glibc from raising it as the program runs.
void map_large_blocks(std::size_t bytes) {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
    (void)bytes;
#endif
}

}  // namespace norvelle::platform
