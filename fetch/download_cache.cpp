/*
 * Keeps HTTP answers on disk as text entries that carry their own checksum, with GET bodies in
 * separate files named after the entry's key and the body's digest. Storing goes body first, entry
 * second: both store_body overloads put the object in place, then keep_entry writes the entry and
 * drops the body it replaced. Reading goes the other way: find parses and checks the entry, and
 * read_body streams the object while hashing it. Completed writes pass through account, which
 * decides when evict_locked rescans the folder. The mutex covers only the size estimate and the
 * scan; file access relies on renames, digests and age limits instead of locks.
 */
#include "fetch/download_cache.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/platform.h"
#include "common/sha256.h"
#include "common/text.h"
#include "fetch/http_client.h"

namespace norvelle::fetch {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// First line of an entry file. parse_entry refuses any other text, so changing this string makes
// find delete existing entries as it meets them.
constexpr const char* MAGIC = "norvelle download cache 1";
// 40 hex digits keep 160 bits of the SHA-256. Since the key is shortened, find still compares the
// full address and method.
constexpr std::size_t KEY_CHARS = 40;
// Shortens the file name only; read_body compares the whole digest.
constexpr std::size_t OBJECT_DIGEST_CHARS = 16;
constexpr std::size_t READ_PIECE = 64 * 1024;
// A file under tmp/ this old was left by a writer that died; an object this
// old without an entry was orphaned (younger ones may be a writer's next step).
constexpr auto STALE_TEMP = std::chrono::hours(1);
constexpr auto ORPHAN_GRACE = std::chrono::minutes(10);


const char* method_name(CacheEntry::Method method) { return method == CacheEntry::Method::Get ? "GET" : "HEAD"; }

// The method is part of the hashed text, so the GET and HEAD answers for one address have separate
// entries. The key is plain hex without a '-', which evict_locked relies on when it cuts the key
// out of an object's name.
std::string key_of(CacheEntry::Method method, const std::string& url) {
    return sha256_hex(std::string(method_name(method)) + " " + url).substr(0, KEY_CHARS);
}

// Values stay on one line.
std::string escape(const std::string& value) {
    std::string out;
    for (char c : value) {
        // The backslash itself must be escaped, or unescape could not tell a real line break from
        // a backslash followed by the letter n. The line break becomes two characters, backslash
        // and n; the literal pair becomes three, two backslashes and n.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string unescape(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the very end has nothing after it to combine with and is kept as it
        // is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char n = value[++i];
        // Any character other than n or r stands for itself, which is how a doubled backslash
        // becomes a single one again.
        out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    }
    return out;
}


// Must stay in step with parse_entry: the check line comes last and its digest covers every byte
// before it, including the first line.
std::string entry_text(const CacheEntry& e) {
    std::ostringstream out;
    out << MAGIC << "\n";
    out << "method: " << method_name(e.method) << "\n";
    out << "url: " << escape(e.url) << "\n";
    out << "stored: " << clock::unix_millis(e.stored) << "\n";
    // The same field table drives writing here and reading in parse_entry, through pointers to the
    // members of the headers, so a field added to the table is handled on both sides.
    for (const CachedHeaderField& f : cached_header_fields()) out << text::to_lower_ascii(f.name) << ": " << escape(e.headers.*f.member) << "\n";
    out << "body-size: " << e.body_size << "\n";
    out << "body-sha256: " << e.body_sha256 << "\n";
    out << "image: " << (e.image ? 1 : 0) << "\n";
    std::string text = out.str();
    return text + "check: " + sha256_hex(text) + "\n";
}

std::optional<CacheEntry> parse_entry(const std::string& text) {
    // Searches from the end because an address or a header value may contain the same text; the
    // real check line is the last one.
    const std::size_t check_at = text.rfind("check: ");
    if (check_at == std::string::npos || (check_at > 0 && text[check_at - 1] != '\n')) return std::nullopt;
    // 7 is the length of "check: ". If the final line break is missing, find gives npos and the
    // count becomes huge, which substr cuts to the end of the text.
    if (text::trim_blanks(text.substr(check_at + 7, text.find('\n', check_at) - check_at - 7)) !=
        sha256_hex(text.substr(0, check_at)))
        return std::nullopt;
    std::map<std::string, std::string> fields;
    std::istringstream in(text.substr(0, check_at));
    std::string line;
    if (!std::getline(in, line) || line != MAGIC) return std::nullopt;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) return std::nullopt;
        // Splits at the first ": " only, so a value may contain that pair itself. An empty value
        // is fine too: the start then equals the line's length and substr gives an empty string.
        fields[line.substr(0, colon)] = unescape(line.substr(colon + 2));
    }
    CacheEntry e;
    const std::string method = fields["method"];
    if (method != "GET" && method != "HEAD") return std::nullopt;
    e.method = method == "GET" ? CacheEntry::Method::Get : CacheEntry::Method::Head;
    e.url = fields["url"];
    // Indexing the map gives an empty string for a name the file lacks, so an entry written before
    // a field joined the table still parses, with that field empty.
    for (const CachedHeaderField& f : cached_header_fields()) e.headers.*f.member = fields[text::to_lower_ascii(f.name)];
    const std::optional<long long> stored = text::parse_whole_number(fields["stored"]);
    const std::optional<long long> size = text::parse_whole_number(fields["body-size"]);
    if (!stored || !size) return std::nullopt;
    e.stored = clock::TimePoint(std::chrono::milliseconds(*stored));
    e.body_size = static_cast<std::uint64_t>(*size);
    e.body_sha256 = fields["body-sha256"];
    e.image = fields["image"] == "1";
    // A SHA-256 in hex has 64 characters. Only GET entries need one, since it names and verifies
    // their body; a HEAD entry may leave it empty.
    if (e.method == CacheEntry::Method::Get && e.body_sha256.size() != 64) return std::nullopt;
    return e;
}

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(platform::to_path(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

// The error_code overload reports failure without throwing, and the result is dropped on purpose:
// a file that another process has already removed is no problem.
void remove_quietly(const std::string& path) {
    std::error_code ec;
    fs::remove(platform::to_path(path), ec);
}

void touch(const std::string& path) {
    std::error_code ec;
    fs::last_write_time(platform::to_path(path), fs::file_time_type::clock::now(), ec);
}

}  // namespace


// A stored time in the future, as after the clock was set back, counts as stale. The end is
// exclusive: with a lifetime of 60 seconds the entry is fresh at 59.999 seconds and stale at 60.
bool CacheEntry::fresh(clock::TimePoint now) const {
    return now >= stored && now - stored < freshness_lifetime(headers, stored);
}

// --- The folder -------------------------------------------------------------

DownloadCache::DownloadCache(std::string folder, std::uint64_t max_bytes)
    : folder_(std::move(folder)), max_bytes_(max_bytes) {}

std::string DownloadCache::default_folder() {
    if (std::optional<std::string> dir = platform::environment_variable("NORVELLE_CACHE_DIR"); dir && !dir->empty())
        return *dir;
    return platform::user_cache_dir();
}

std::string DownloadCache::entry_path(const std::string& key) const {
    return platform::join_path(platform::join_path(folder_, "entries"), key);
}

// With the digest in the name, a changed body for the same address goes to a new file and does not
// overwrite the one that a reader of the old entry is opening.
std::string DownloadCache::object_path(const std::string& key, const std::string& sha256) const {
    return platform::join_path(platform::join_path(folder_, "objects"),
                               key + "-" + sha256.substr(0, OBJECT_DIGEST_CHARS));
}

bool DownloadCache::make_folders() {
    std::error_code ec;
    for (const char* sub : {"entries", "objects", "tmp"}) {
        fs::create_directories(platform::to_path(platform::join_path(folder_, sub)), ec);
        if (ec) {
            log::warning("下载缓存不可用: " + platform::error_text(ec) + ": " + platform::native_separators(folder_));
            return false;
        }
    }
    return true;
}

// Returns a name only; the caller creates the file and must move or remove it. The folders are
// checked on each call, so a cache folder deleted during a run is made again.
std::optional<std::string> DownloadCache::temp_path() {
    static std::atomic<std::uint64_t> counter{0};
    // Drawn once per process, since a local static is initialised a single time even with several
    // threads. Two draws fill the upper and lower halves of the 64 bits.
    static const std::uint64_t process_tag = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    if (!make_folders()) return std::nullopt;
    const std::uint64_t n = counter.fetch_add(1);
    const std::size_t thread_tag = std::hash<std::thread::id>()(std::this_thread::get_id());
    std::ostringstream name;
    // The process id too: a forked process inherits the tag and the counter.
    name << std::hex << platform::process_id() << "-" << process_tag << "-" << thread_tag << "-" << n << ".part";
    return platform::join_path(platform::join_path(folder_, "tmp"), name.str());
}

std::optional<CacheEntry> DownloadCache::find(CacheEntry::Method method, const std::string& url) {
    if (folder_.empty()) return std::nullopt;
    try {
        const std::string path = entry_path(key_of(method, url));
        const std::optional<std::string> text = read_small_file(path);
        if (!text) return std::nullopt;
        std::optional<CacheEntry> entry = parse_entry(*text);
        if (!entry) {
            log::warning("下载缓存的条目已损坏，已删除: " + url);
            remove_quietly(path);
            return std::nullopt;
        }
        // The file is valid, so it is left alone and the lookup counts as a miss.
        if (entry->url != url || entry->method != method) return std::nullopt;  // another address with this key
        return entry;
    } catch (const std::exception& e) {
        log::warning("读取下载缓存失败: " + platform::exception_text(e));
        return std::nullopt;
    }
}

bool DownloadCache::read_body(const CacheEntry& entry, const std::function<bool(std::string_view)>& receiver) {
    if (folder_.empty() || entry.method != CacheEntry::Method::Get) return false;
    const std::string key = key_of(entry.method, entry.url);
    const std::string object = object_path(key, entry.body_sha256);
    // Drops the object and, where it still applies, its entry. Returns false in every case so that
    // callers can return its result directly.
    auto damaged = [&](bool missing) {
        // A body can go while its entry is read: another process replaced or evicted it.
        if (missing)
            log::info("下载缓存的内容已不在，将重新下载: " + entry.url);
        else
            log::warning("下载缓存的内容已损坏，将重新下载: " + entry.url);
        remove_quietly(object);
        // Only if no other writer has replaced the entry meanwhile.
        std::optional<CacheEntry> now = find(entry.method, entry.url);
        // The entry is read again because another writer may have put a new one under this key
        // since the caller's find; one that names a different body must survive.
        if (now && now->body_sha256 == entry.body_sha256) remove_quietly(entry_path(key));
        return false;
    };
    try {
        std::ifstream in(platform::to_path(object), std::ios::binary);
        if (!in) return damaged(true);
        Sha256 digest;
        std::uint64_t size = 0;
        std::string buffer(READ_PIECE, '\0');
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            // The last read usually comes up short and sets the stream's fail state, but gcount
            // still tells how many bytes arrived, and they must be processed before the loop ends.
            const std::size_t got = static_cast<std::size_t>(in.gcount());
            if (got == 0) break;
            size += got;
            // Tested before the piece is handed over, so the receiver never gets more than
            // body_size bytes.
            if (size > entry.body_size) return damaged(false);
            digest.add(buffer.data(), got);
            // A refusal says nothing about the stored body, so the entry and object stay.
            if (!receiver(std::string_view(buffer.data(), got))) return false;
        }
        // The digest is complete only now, after the receiver has had all the pieces, which is why
        // a false result makes them worthless. The size test catches a body cut short.
        if (in.bad() || size != entry.body_size || digest.hex_result() != entry.body_sha256) return damaged(false);
        // The entry is touched, not the object, because evict_locked orders by the entries' times.
        touch(entry_path(key));
        return true;
    } catch (const std::exception& e) {
        log::warning("读取下载缓存失败: " + platform::exception_text(e));
        return false;
    }
}

void DownloadCache::write_entry(const std::string& key, const CacheEntry& entry) {
    const std::optional<std::string> temp = temp_path();
    if (!temp) return;
    const std::string text = entry_text(entry);
    {
        std::ofstream out(platform::to_path(*temp), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closed before the test because buffered bytes may only reach the disk here, and a full
        // disk would otherwise go unnoticed. The file must also be complete before it is moved
        // into place.
        out.close();
        if (!out) {
            remove_quietly(*temp);
            log::warning("写入下载缓存失败: " + platform::last_error_text());
            return;
        }
    }
    if (const Status replaced = platform::replace_file(*temp, entry_path(key)); !replaced) {
        remove_quietly(*temp);
        log::warning("写入下载缓存失败: " + replaced.error().message);
        return;
    }
    // Counts the new text without subtracting the entry it replaced, so the estimate may run high
    // until the next scan corrects it.
    account(text.size());
}

void DownloadCache::store_body(CacheEntry entry, const std::string& body_path) {
    if (folder_.empty()) return;
    try {
        entry.method = CacheEntry::Method::Get;
        const std::optional<std::string> temp = temp_path();
        if (!temp) return;
        Sha256 digest;
        std::uint64_t size = 0;
        {
            std::ifstream in(platform::to_path(body_path), std::ios::binary);
            std::ofstream out(platform::to_path(*temp), std::ios::binary | std::ios::trunc);
            std::string buffer(READ_PIECE, '\0');
            while (in && out) {
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                const std::size_t got = static_cast<std::size_t>(in.gcount());
                if (got == 0) break;
                size += got;
                // Stops before the piece that passes the bound is written, so the temporary file
                // never grows beyond max_bytes_.
                if (size > max_bytes_) break;
                digest.add(buffer.data(), got);
                out.write(buffer.data(), static_cast<std::streamsize>(got));
            }
            out.close();
            // Only reaching the end of the input proves a whole copy. A body of 131072 bytes fills
            // two pieces without setting eof; the third read gets 0 bytes and sets it. An input
            // that did not open never sets it and fails here too.
            if (!in.eof() || in.bad() || !out || size > max_bytes_) {
                remove_quietly(*temp);
                // A body above the bound is an expected case and is skipped without a warning.
                if (size <= max_bytes_) log::warning("写入下载缓存失败: " + platform::native_separators(body_path));
                return;
            }
        }
        entry.body_size = size;
        entry.body_sha256 = digest.hex_result();
        // Called after the inner block, so both streams are closed before the file is moved.
        keep_body(entry, *temp);
    } catch (const std::exception& e) {
        log::warning("写入下载缓存失败: " + platform::exception_text(e));
    }
}

void DownloadCache::store_body(CacheEntry entry, const std::string& body_path, const std::string& body_sha256,
                               std::uint64_t body_size) {
    // Without a digest there is no name for the object, so the other overload copies the file and
    // computes it.
    if (body_sha256.empty()) return store_body(std::move(entry), body_path);
    if (folder_.empty() || body_size > max_bytes_) return;
    try {
        entry.method = CacheEntry::Method::Get;
        entry.body_size = body_size;
        entry.body_sha256 = body_sha256;
        if (!make_folders()) return;
        // Made beside the object under a name of its own and moved into place, so
        // a reader never finds half a copy.
        if (const Status linked =
                platform::link_or_copy_file(body_path, object_path(key_of(entry.method, entry.url), body_sha256));
            !linked) {
            log::warning("写入下载缓存失败: " + linked.error().message);
            return;
        }
        keep_entry(entry);
    } catch (const std::exception& e) {
        log::warning("写入下载缓存失败: " + platform::exception_text(e));
    }
}

void DownloadCache::keep_body(const CacheEntry& entry, const std::string& temp) {
    const std::string object = object_path(key_of(entry.method, entry.url), entry.body_sha256);
    if (const Status replaced = platform::replace_file(temp, object); !replaced) {
        remove_quietly(temp);
        log::warning("写入下载缓存失败: " + replaced.error().message);
        return;
    }
    keep_entry(entry);
}

// Expects the body to be in place already, so that the new entry does not point at a body still to
// come.
void DownloadCache::keep_entry(const CacheEntry& entry) {
    const std::string key = key_of(entry.method, entry.url);
    // May start a scan while the new object has no entry yet; ORPHAN_GRACE is what spares such a
    // young object.
    account(entry.body_size);
    // Has to come before write_entry, which overwrites the only record of the old body's digest.
    const std::optional<CacheEntry> old = find(entry.method, entry.url);
    write_entry(key, entry);
    // Compares just the part of the digest used in file names: when it is equal, both entries
    // share one object, and removing it would delete the body just stored.
    if (old && old->body_sha256.substr(0, OBJECT_DIGEST_CHARS) != entry.body_sha256.substr(0, OBJECT_DIGEST_CHARS))
        remove_quietly(object_path(key, old->body_sha256));
}

// Leaves the objects alone, so a revalidated GET entry must still carry the digest of the body
// already held.
void DownloadCache::store(const CacheEntry& entry) {
    if (folder_.empty()) return;
    try {
        write_entry(key_of(entry.method, entry.url), entry);
    } catch (const std::exception& e) {
        log::warning("写入下载缓存失败: " + platform::exception_text(e));
    }
}

void DownloadCache::remove(CacheEntry::Method method, const std::string& url) {
    if (folder_.empty()) return;
    try {
        const std::string key = key_of(method, url);
        // The entry is looked up first because the object's name cannot be built without the
        // digest in it. HEAD entries have no object.
        if (std::optional<CacheEntry> old = find(method, url); old && method == CacheEntry::Method::Get)
            remove_quietly(object_path(key, old->body_sha256));
        remove_quietly(entry_path(key));
    } catch (const std::exception& e) {
        log::warning("写入下载缓存失败: " + platform::exception_text(e));
    }
}

void DownloadCache::account(std::uint64_t written) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first write through this object has no estimate to add to. The scan measures the folder
    // instead and finds the bytes just written there, so they are not added again.
    if (!estimate_) return evict_locked();
    *estimate_ += written;
    written_since_scan_ += written;
    // Other processes write too: look at the folder again now and then.
    if (*estimate_ > max_bytes_ || written_since_scan_ > max_bytes_ / 8) evict_locked();
}

// The caller must hold mutex_, which is not recursive, so nothing called from here may go through
// account.
void DownloadCache::evict_locked() {
    try {
        struct File {
            std::string path;
            std::uint64_t size = 0;
            fs::file_time_type time;
        };
        auto list = [&](const char* sub) {
            std::vector<File> files;
            std::error_code ec;
            // With the error_code forms, a folder that is missing or cannot be read gives an empty
            // or shorter list instead of an exception.
            for (fs::directory_iterator it(platform::to_path(platform::join_path(folder_, sub)), ec), end;
                 !ec && it != end; it.increment(ec)) {
                std::error_code e1, e2;
                if (!it->is_regular_file(e1)) continue;
                File f{platform::to_utf8(it->path()), it->file_size(e1), it->last_write_time(e2)};
                // Another process may delete a file between listing and measuring it; such a file
                // is left out.
                if (!e1 && !e2) files.push_back(std::move(f));
            }
            return files;
        };
        const auto now = fs::file_time_type::clock::now();
        std::uint64_t total = 0;
        for (const File& t : list("tmp")) {
            if (now - t.time > STALE_TEMP)
                remove_quietly(t.path);
            else
                total += t.size;
        }
        // Listed before the objects, so an entry added in between is not in the key set; its
        // object is kept by the age test below.
        std::vector<File> entries = list("entries");
        std::set<std::string> keys;
        for (const File& e : entries) {
            keys.insert(platform::to_utf8(platform::to_path(e.path).filename()));
            total += e.size;
        }
        std::map<std::string, std::vector<File>> objects;  // by key
        for (File& o : list("objects")) {
            const std::string name = platform::to_utf8(platform::to_path(o.path).filename());
            const std::string key = name.substr(0, name.find('-'));
            if (!keys.count(key) && now - o.time > ORPHAN_GRACE) {
                remove_quietly(o.path);
                continue;
            }
            total += o.size;
            // A key can hold several objects for a while, when a new body is in place and the old
            // one is not yet removed.
            objects[key].push_back(std::move(o));
        }
        if (total > max_bytes_) {
            // Down to nine tenths, so the next writes do not each scan the folder again.
            const std::uint64_t low_water = max_bytes_ - max_bytes_ / 10;
            // Oldest first. Writing an entry and reading its body in full both renew its time.
            std::sort(entries.begin(), entries.end(), [](const File& a, const File& b) { return a.time < b.time; });
            for (const File& e : entries) {
                if (total <= low_water) break;
                remove_quietly(e.path);
                // The sizes are unsigned; min keeps the subtraction from wrapping round to a huge
                // total.
                total -= std::min(total, e.size);
                const std::string key = platform::to_utf8(platform::to_path(e.path).filename());
                // An entry and its bodies go together. For a HEAD entry the lookup simply yields
                // an empty list.
                for (const File& o : objects[key]) {
                    remove_quietly(o.path);
                    total -= std::min(total, o.size);
                }
                objects.erase(key);
            }
        }
        // Replaces the running estimate with the measured total. If the scan throws before this,
        // the old state stays, and an unset estimate makes the next write scan again.
        estimate_ = total;
        written_since_scan_ = 0;
    } catch (const std::exception& e) {
        log::warning("整理下载缓存失败: " + platform::exception_text(e));
    }
}

}  // namespace norvelle::fetch
