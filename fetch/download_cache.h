#pragma once
// The download cache shared by every run of this user: what servers sent for
// an address (the body with the headers HTTP caching needs, and the HEAD
// probe's answer), reused while fresh and revalidated when stale.
//
//   auto cache = std::make_shared<DownloadCache>(DownloadCache::default_folder());
//   options.cache = cache;   // FetchOptions: every Fetcher of the run shares it
//
// Layout of the folder: entries/<key> (one small text file per address and
// method, with the SHA-256 of its body and of itself), objects/<key>-<body>
// (the body) and tmp/ (files being written). Every file is written under tmp/
// and renamed into place, so a reader sees a whole old or a whole new file and
// two processes can share the folder. Entries' modification times keep their
// recency; eviction after writes removes the least recently used ones.
//
// No call fails outward: a cache that cannot be read or written behaves as
// an empty one and the download goes to the network. Thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "fetch/cache_policy.h"

namespace norvelle::fetch {

struct CacheEntry {
    enum class Method { Get, Head };
    Method method = Method::Get;
    std::string url;
    CachedHeaders headers;
    clock::TimePoint stored;  // when the answer (or its last revalidation) arrived
    // Get: the body's length and digest. Head: the probe's verdict.
    std::uint64_t body_size = 0;
    std::string body_sha256;
    bool image = false;

    bool fresh(clock::TimePoint now) const;
};

class DownloadCache {
public:
    static constexpr std::uint64_t DEFAULT_MAX_BYTES = 2ull * 1024 * 1024 * 1024;  // 2 GB

    // `folder` is made on the first write. The bound counts every file the
    // cache holds.
    explicit DownloadCache(std::string folder, std::uint64_t max_bytes = DEFAULT_MAX_BYTES);
    DownloadCache(const DownloadCache&) = delete;
    DownloadCache& operator=(const DownloadCache&) = delete;

    // NORVELLE_CACHE_DIR when set, else the user's cache folder; empty when
    // neither is known (then there is no cache).
    static std::string default_folder();

    const std::string& folder() const { return folder_; }
    std::uint64_t max_bytes() const { return max_bytes_; }

    // The stored answer for the address, checked against its own digest; a
    // damaged one is dropped. The body is not read here.
    std::optional<CacheEntry> find(CacheEntry::Method method, const std::string& url);

    // Hands the entry's body over in pieces, then checks it against the
    // stored digest. False when the body is missing, damaged (both drop the
    // entry) or the receiver refused a piece; the pieces already handed over
    // are then no good. Marks the entry as used on success.
    bool read_body(const CacheEntry& entry, const std::function<bool(std::string_view)>& receiver);

    // Keeps the file at `body_path` as the body of `entry` (its size and
    // digest are filled in here), replacing any entry of that address.
    // Nothing is kept for a body larger than the bound.
    void store_body(CacheEntry entry, const std::string& body_path);
    // The same for a body whose size and digest are known (it was hashed as it
    // was downloaded): the file is linked in where the file system allows it.
    // Every read checks the digest, so a later change to either name is caught.
    void store_body(CacheEntry entry, const std::string& body_path, const std::string& body_sha256,
                    std::uint64_t body_size);
    // Keeps an entry without a body: a probe's answer, or a revalidated
    // entry's new headers and time.
    void store(const CacheEntry& entry);
    void remove(CacheEntry::Method method, const std::string& url);

private:
    std::string entry_path(const std::string& key) const;
    // Moves the body at `temp` into place as `entry`'s, whose size and digest are set.
    void keep_body(const CacheEntry& entry, const std::string& temp);
    // Writes the entry of a body now in place, and drops the body it replaces.
    void keep_entry(const CacheEntry& entry);
    // The cache's folders, made where missing; false (logged) when they cannot be.
    bool make_folders();
    std::string object_path(const std::string& key, const std::string& sha256) const;
    std::optional<std::string> temp_path();
    void write_entry(const std::string& key, const CacheEntry& entry);
    void account(std::uint64_t written);
    void evict_locked();

    std::string folder_;
    std::uint64_t max_bytes_;
    std::mutex mutex_;
    // Bytes on disk as of the last scan plus this object's writes since.
    std::optional<std::uint64_t> estimate_;
    std::uint64_t written_since_scan_ = 0;
};

}  // namespace norvelle::fetch
