#pragma once
#include <cstddef>
// The one place for operating-system specific calls. Paths are UTF-8 text
// everywhere else; they become native paths only here, at the file-system edge.
#include <ctime>
#include <filesystem>
#include <string>

namespace norvelle::platform {

std::tm local_time(std::time_t t);

std::filesystem::path to_path(const std::string& utf8);
std::string to_utf8(const std::filesystem::path& path);

// `folder` joined with `name` by the platform's separator, UTF-8.
std::string join_path(const std::string& folder, const std::string& name);

// Renames `from` to `to`, failing (false, with a description) when `to` exists.
bool rename_no_replace(const std::string& from, const std::string& to, std::string* error);

// Moves `from` over `to`, replacing a file there in one step.
bool replace_file(const std::string& from, const std::string& to, std::string* error);

// Makes a console show the UTF-8 that the program writes (Windows consoles
// start in the local code page); nothing to do elsewhere.
void use_utf8_console();

// The folder that holds the running executable, UTF-8.
std::string executable_dir();

// Caps the C library's heap arenas for threads created from now on. Each thread of
// the image library would otherwise get an arena of its own that keeps the freed
// image buffers of that thread resident. No effect where the C library has none.
void limit_heap_arenas(int count);
// Blocks from `bytes` on get a mapping of their own that goes back to the system
// when freed. glibc otherwise raises this bound to the largest block freed so
// far, and image buffers then stay resident in the heap after their image is done.
void map_large_blocks(std::size_t bytes);

}  // namespace norvelle::platform
