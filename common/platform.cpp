#include "common/platform.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdio>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <limits.h>
#include <unistd.h>
#endif

namespace norvelle::platform {

std::tm local_time(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

std::filesystem::path to_path(const std::string& utf8) { return std::filesystem::u8path(utf8); }

std::string to_utf8(const std::filesystem::path& path) { return path.u8string(); }

std::string join_path(const std::string& folder, const std::string& name) {
    return to_utf8(to_path(folder) / to_path(name));
}

bool rename_no_replace(const std::string& from, const std::string& to, std::string* error) {
#ifdef _WIN32
    const std::wstring wfrom = to_path(from).wstring();
    const std::wstring wto = to_path(to).wstring();
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), 0)) return true;
    if (error) *error = std::system_category().message(static_cast<int>(GetLastError()));
    return false;
#else
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS) {
        // File systems without RENAME_NOREPLACE: a hard link fails on an existing target.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
    }
    if (error) *error = std::string(std::strerror(errno)) + ": '" + from + "' -> '" + to + "'";
    return false;
#endif
}

bool replace_file(const std::string& from, const std::string& to, std::string* error) {
    std::error_code ec;
    std::filesystem::rename(to_path(from), to_path(to), ec);
    if (!ec) return true;
    if (error) *error = ec.message();
    return false;
}

void use_utf8_console() {
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
#endif
}

std::string executable_dir() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return to_utf8(std::filesystem::path(buffer).parent_path());
#else
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    return to_utf8(std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n))).parent_path());
#endif
}

void limit_heap_arenas(int count) {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, count);
#else
    (void)count;
#endif
}

void map_large_blocks(std::size_t bytes) {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
    (void)bytes;
#endif
}

}  // namespace norvelle::platform
