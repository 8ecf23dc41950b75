// The download cache across runs: HTTP freshness and validators against the
// in-process server (which counts what reaches it), damaged and failed
// entries, the size bound, and two users of one folder at once.
#include "fetch/download_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/clock.h"
#include "common/log.h"
#include "common/platform.h"
#include "common/sha256.h"
#include "fetch/fetch.h"
#include "fetch_test_options.h"
#include "support/http_server.h"
#include "support/test_support.h"

using namespace norvelle;
using namespace norvelle::fetch;
using norvelle::test::fast_options;
using norvelle::test::HttpServer;
using norvelle::test::ReceivedRequest;
using norvelle::test::Reply;
using norvelle::test::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The signature lets the body pass for a PNG by its bytes, and the tag tells bodies apart. Each
// filler letter depends on its position alone, so the same arguments give the same bytes in any
// process. A tag longer than size is not cut.
std::string png(const std::string& tag, std::size_t size = 300) {
    std::string s = std::string("\x89PNG\r\n\x1A\n", 8) + tag;
    while (s.size() < size) s += static_cast<char>('a' + s.size() % 26);
    return s;
}

// No value means that there is no such file; an empty file gives an empty string.
std::optional<std::string> file_text(const std::string& path) {
    if (!fs::exists(fs::u8path(path))) return std::nullopt;
    const auto bytes = norvelle::test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

std::size_t files_under(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    // The error-code forms make a missing folder count as 0 files instead of throwing, so a test
    // can ask about a cache folder that was never created.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) ++n;
    return n;
}

// "Now" moved on by the test; the real clock again when it goes.
class ClockShift {
public:
    // The function installed here refers to this object and replaces the clock for the whole
    // program, so keep one ClockShift at a time. The offset is added to the real time, which goes
    // on running.
    ClockShift() {
        clock::set_now_for_testing([this] { return std::chrono::system_clock::now() + offset_.load(); });
    }
    ~ClockShift() { clock::set_now_for_testing({}); }
    // Steps add up. Load and store are separate operations, so just one thread may advance the
    // clock.
    void advance(std::chrono::seconds by) { offset_ = offset_.load() + by; }

private:
    // Atomic because threads other than the test's may ask for the time while it is being moved.
    std::atomic<std::chrono::seconds> offset_{std::chrono::seconds(0)};
};

// One resource whose body, headers and validators the test changes; it
// answers a matching If-None-Match or If-Modified-Since with 304.
class Origin {
public:
    struct Version {
        std::string body;
        test::HeaderList headers;  // besides the Content-Type
        std::string content_type = "image/png";
    };
    // Body, headers and type are swapped together under the lock, so no answer mixes two versions.
    void set(Version v) {
        std::lock_guard<std::mutex> lock(mutex_);
        version_ = std::move(v);
    }
    Reply answer(const ReceivedRequest& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Finds a header by its exact spelling; a missing one gives an empty string, which the
        // conditions below treat as having no such validator.
        auto value = [&](const char* name) {
            for (const auto& [n, v] : version_.headers)
                if (n == name) return v;
            return std::string();
        };
        const std::string etag = value("ETag");
        const std::string modified = value("Last-Modified");
        const bool etag_matches = !etag.empty() && request.header("If-None-Match") == etag;
        // The date counts only for a version without an ETag, so a client that sends just the date
        // for a tagged version gets the whole body.
        const bool date_matches = etag.empty() && !modified.empty() && request.header("If-Modified-Since") == modified;
        if (etag_matches || date_matches) {
            Reply r = Reply::status_only(304);
            // The 304 repeats the version's headers, so a revalidated entry is told its lifetime
            // anew.
            r.headers = version_.headers;
            return r;
        }
        Reply r = Reply::ok(version_.content_type, version_.body);
        for (const auto& h : version_.headers) r.headers.push_back(h);
        return r;
    }
    // The route keeps a pointer to this object, so nothing may ask for the path once the object is
    // gone. Tests that make an Origin per case use a new path or set the route again.
    void serve_on(HttpServer& server, const std::string& path) {
        server.route(path, [this](const ReceivedRequest& r) { return answer(r); });
    }

private:
    std::mutex mutex_;
    Version version_;
};

// Filtering by path keeps requests for other addresses out of a test's counts.
std::vector<ReceivedRequest> requests_for(const HttpServer& server, const std::string& path) {
    std::vector<ReceivedRequest> out;
    for (const ReceivedRequest& r : server.requests())
        if (r.path == path) out.push_back(r);
    return out;
}

class CachedDownload : public norvelle::test::BothPaths {
protected:
    FetchOptions options(const std::shared_ptr<DownloadCache>& cache) {
        FetchOptions o = fast_options();
        o.cache = cache;
        return o;
    }
};
NORVELLE_ON_BOTH_PATHS(CachedDownload);

}  // namespace

TEST(CachePolicy, FreshnessAndWhatIsWorthKeeping) {
    const clock::TimePoint received = std::chrono::system_clock::from_time_t(1'700'000'000);  // 2023-11-14 22:13:20
    struct Case {
        const char* name;
        CachedHeaders headers;
        long long lifetime;
        bool worth_storing;
    };
    // Fills in just the fields a case is about; all others stay empty, as if the server had not
    // sent them.
    auto h = [](std::string cache_control, std::string expires = {}, std::string date = {}, std::string etag = {}) {
        CachedHeaders out;
        out.cache_control = std::move(cache_control);
        out.expires = std::move(expires);
        out.date = std::move(date);
        out.etag = std::move(etag);
        return out;
    };
    // Ten of the sixty seconds were used up before the answer arrived, which leaves 50.
    CachedHeaders aged = h("max-age=60");
    aged.age = "10";
    CachedHeaders pragma = h("");
    pragma.pragma = "no-cache";
    pragma.last_modified = "Tue, 14 Nov 2023 20:00:00 GMT";
    CachedHeaders only_date = h("");
    only_date.last_modified = "Tue, 14 Nov 2023 20:00:00 GMT";
    // Expires is measured from Date, or from the receipt if there is no Date: 22:15:20 less
    // 22:13:00 is 140 seconds, less 22:13:20 it is 120. An Expires or max-age that cannot be read
    // gives 0 and not an error.
    const Case cases[] = {
        {"max-age", h("max-age=60"), 60, true},
        {"private changes nothing here", h("private, max-age=60"), 60, true},
        {"quoted, in capitals", h("Max-Age=\"90\""), 90, true},
        {"age already spent", aged, 50, true},
        {"max-age wins over Expires", h("max-age=5", "Tue, 14 Nov 2023 23:13:20 GMT"), 5, true},
        {"Expires less Date", h("", "Tue, 14 Nov 2023 22:15:20 GMT", "Tue, 14 Nov 2023 22:13:00 GMT"), 140, true},
        {"Expires less the receipt", h("", "Tue, 14 Nov 2023 22:15:20 GMT"), 120, true},
        {"Expires in the past", h("", "Tue, 14 Nov 2023 20:00:00 GMT"), 0, false},
        {"invalid Expires", h("", "0", "", "\"e\""), 0, true},
        {"invalid max-age is stale", h("max-age=soon", "", "", "\"e\""), 0, true},
        {"no-cache keeps a validated copy", h("no-cache, max-age=600", "", "", "\"e\""), 0, true},
        {"no-cache without validators", h("no-cache, max-age=600"), 0, false},
        {"no-store", h("no-store, max-age=600", "", "", "\"e\""), 0, false},
        {"Pragma no-cache", pragma, 0, true},
        {"Last-Modified alone is no freshness", only_date, 0, true},
        {"nothing at all", h(""), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(freshness_lifetime(c.headers, received).count(), c.lifetime);
        // An answer is worth storing if it has some lifetime left or a validator to ask with
        // later. no-store overrules both, and no-cache sets the lifetime to 0 so that a validator
        // is needed.
        EXPECT_EQ(worth_storing(c.headers, received), c.worth_storing);
    }
}

TEST(CachePolicy, ARevalidationRestartsTheClockOnlyAsFarAsItsOwnHeadersSay) {
    const clock::TimePoint first = std::chrono::system_clock::from_time_t(1'700'000'000);
    CacheEntry entry;
    entry.headers.etag = "\"1\"";
    entry.headers.content_type = "image/png";
    entry.headers.expires = "Tue, 14 Nov 2023 23:13:20 GMT";  // an hour after `first`
    entry.headers.date = "Tue, 14 Nov 2023 22:13:20 GMT";
    entry.stored = first;
    EXPECT_TRUE(entry.fresh(first + 59min));

    // Two hours on, a 304 without a Date or an Expires of its own: the old
    // Expires has passed, so the entry stays stale.
    CachedHeaders bare;
    bare.etag = "\"1\"";
    // Fields that are empty in the new headers leave the stored ones alone, which is why the
    // content type survives.
    entry.headers.update_from(bare);
    entry.stored = first + 2h;
    // The lifetime must not be taken as the old Expires less the old Date: that would grant
    // another 3600 seconds from the new stored time. Measured from the 304's receipt at 00:13:20,
    // the Expires of 23:13:20 is an hour past.
    EXPECT_FALSE(entry.fresh(first + 2h + 1s));
    EXPECT_EQ(entry.headers.content_type, "image/png");

    CachedHeaders renewed;
    renewed.cache_control = "max-age=60";
    entry.headers.update_from(renewed);
    // The new max-age outweighs the Expires still stored. An entry is fresh while its age is below
    // the lifetime, so 59 seconds pass and 60 do not.
    EXPECT_TRUE(entry.fresh(first + 2h + 59s));
    EXPECT_FALSE(entry.fresh(first + 2h + 60s));
    EXPECT_EQ(entry.headers.etag, "\"1\"");
}

TEST(CacheFolder, DefaultFolderIsTheOverrideElseTheUsersCacheFolder) {
    const std::optional<std::string> saved = platform::environment_variable("NORVELLE_CACHE_DIR");
    platform::set_environment_variable("NORVELLE_CACHE_DIR", "/tmp/某处");
    EXPECT_EQ(DownloadCache::default_folder(), "/tmp/某处");
    platform::set_environment_variable("NORVELLE_CACHE_DIR", "");
    EXPECT_EQ(DownloadCache::default_folder(), platform::user_cache_dir());
    // An empty value means no override, as the check above shows, so a variable that was unset
    // before can be put back as an empty one.
    platform::set_environment_variable("NORVELLE_CACHE_DIR", saved.value_or(""));
}

// The first download fills the cache; the table says what the second one
// sends, `later` seconds on, and where its body comes from.
TEST_P(CachedDownload, FreshStaleAndChangedAnswers) {
    // An empty validator in the table means that the second request carries none. With 0 requests
    // the two validator fields are not looked at.
    struct Case {
        const char* name;
        test::HeaderList headers;
        long long later;
        std::optional<Origin::Version> changed;  // the server's answer by the second download
        std::size_t requests;                    // sent by the second download
        std::string if_none_match;
        std::string if_modified_since;
        bool from_cache;
        bool third_is_fresh;  // a third download right after sends nothing
    };
    const std::string date = "Tue, 14 Nov 2023 20:00:00 GMT";
    // A lifetime of 60 seconds and a step of 120 make an entry stale; 3600 and 10 leave it fresh.
    // from_cache is also true after a 304, since the body then comes from the cache.
    const Case cases[] = {
        {"fresh: no request", {{"Cache-Control", "max-age=3600"}, {"ETag", "\"1\""}}, 10, {}, 0, "", "", true, true},
        {"fresh by Expires", {{"Expires", "Wed, 01 Jan 2200 00:00:00 GMT"}}, 10, {}, 0, "", "", true, true},
        {"stale: 304 by ETag", {{"Cache-Control", "max-age=60"}, {"ETag", "\"1\""}}, 120, {}, 1, "\"1\"", "", true,
         true},
        {"stale: 304 by date", {{"Cache-Control", "max-age=60"}, {"Last-Modified", date}}, 120, {}, 1, "", date, true,
         true},
        {"no-cache: always asked", {{"Cache-Control", "no-cache"}, {"ETag", "\"1\""}}, 0, {}, 1, "\"1\"", "", true,
         false},
        {"changed body replaces the entry",
         {{"Cache-Control", "max-age=60"}, {"ETag", "\"1\""}},
         120,
         Origin::Version{png("second version"), {{"Cache-Control", "max-age=60"}, {"ETag", "\"2\""}}},
         1,
         "\"1\"",
         "",
         false,
         true},
        {"neither freshness nor validators: not kept", {}, 0, {}, 1, "", "", false, false},
        {"no-store: not kept", {{"Cache-Control", "no-store"}, {"ETag", "\"1\""}}, 0, {}, 1, "", "", false, false},
    };
    log::Capture quiet;
    HttpServer server;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Made anew for each case, so the time moved on in one case does not make the next one's
        // entries stale.
        ClockShift clock;
        auto cache = std::make_shared<DownloadCache>(dir.file("cache"));
        Origin origin;
        const std::string path = "/c" + std::to_string(index++);  // probed? no: by its Content-Type only
        const std::string first_body = png("first version");
        origin.set({first_body, c.headers});
        origin.serve_on(server, path + ".png");
        const std::string url = server.url(path + ".png");
        {
            Fetcher fetcher = this->fetcher(options(cache));
            const DownloadResult first = fetcher.download_image(url, dir.file("run1/a.php"));
            ASSERT_TRUE(first.success()) << first.error_msg;
            EXPECT_FALSE(first.from_cache);
        }
        clock.advance(std::chrono::seconds(c.later));
        if (c.changed) origin.set(*c.changed);
        // From here on the server's list holds just what the second download sends.
        server.clear_requests();
        // A later run: another Fetcher and another cache object over the folder.
        auto again = std::make_shared<DownloadCache>(dir.file("cache"));
        Fetcher fetcher = this->fetcher(options(again));
        const DownloadResult second = fetcher.download_image(url, dir.file("run2/a.php"));
        ASSERT_TRUE(second.success()) << second.error_msg;
        EXPECT_EQ(second.from_cache, c.from_cache);
        // The extension comes from the content type and is added to the name asked for. A copy
        // from the cache has to get the same name as a fetched one.
        EXPECT_EQ(second.image_path, dir.file("run2/a.php.png"));
        EXPECT_EQ(file_text(second.image_path), c.changed ? c.changed->body : first_body);
        const auto sent = requests_for(server, path + ".png");
        // Asserted, because the first element is read below whenever the list is not empty.
        ASSERT_EQ(sent.size(), c.requests);
        if (!sent.empty()) {
            EXPECT_EQ(sent[0].header("If-None-Match"), c.if_none_match);
            EXPECT_EQ(sent[0].header("If-Modified-Since"), c.if_modified_since);
        }

        server.clear_requests();
        const DownloadResult third = fetcher.download_image(url, dir.file("run3/a.png"));
        ASSERT_TRUE(third.success()) << third.error_msg;
        EXPECT_EQ(file_text(third.image_path), c.changed ? c.changed->body : first_body);
        // After a 304 or a new body the lifetime starts again, so nothing is sent. A no-cache
        // entry and an answer that was not kept lead to another request.
        EXPECT_EQ(requests_for(server, path + ".png").empty(), c.third_is_fresh);
        if (c.changed) {  // the new entry is revalidated with the new validator
            clock.advance(120s);
            server.clear_requests();
            // 120 seconds are past the second version's lifetime of 60, so the server is asked
            // again and answers 304.
            ASSERT_TRUE(fetcher.download_image(url, dir.file("run4/a.png")).from_cache);
            const auto revalidated = requests_for(server, path + ".png");
            ASSERT_EQ(revalidated.size(), 1u);
            // The tag of the second version proves that the entry was replaced whole and not just
            // given a new body.
            EXPECT_EQ(revalidated[0].header("If-None-Match"), "\"2\"");
        }
    }
}

TEST_P(CachedDownload, ABodyTypedByItsBytesComesBackUnderTheSameName) {
    log::Capture quiet;
    HttpServer server;
    const std::string body = png("sniffed");
    // The content type says nothing, the address says .jpg and the target .bin, so the .png in the
    // result can come only from the signature in the body.
    server.route("/s.jpg", Reply{200, {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "max-age=600"}},
                                 body});
    TempDir dir;
    auto cache = std::make_shared<DownloadCache>(dir.file("cache"));
    Fetcher fetcher = this->fetcher(options(cache));
    const DownloadResult first = fetcher.download_image(server.url("/s.jpg"), dir.file("1/a.bin"));
    const DownloadResult second = fetcher.download_image(server.url("/s.jpg"), dir.file("2/a.bin"));
    ASSERT_TRUE(first.success() && second.success());
    EXPECT_TRUE(second.from_cache);
    EXPECT_EQ(second.image_path, dir.file("2/a.bin.png"));
    EXPECT_EQ(file_text(second.image_path), body);
    EXPECT_EQ(server.requests().size(), 1u);
    // The bytes held back for sniffing are hashed with the rest.
    for (const DownloadResult* r : {&first, &second}) {
        // Fetched or copied from the cache, a download must report the same size and digest.
        EXPECT_EQ(r->body_size, body.size());
        EXPECT_EQ(r->body_sha256, sha256_hex(body));
    }
}

// The cache keeps the downloaded file itself where it can (a second name for it),
// so a later change to that file must not come back from the cache.
TEST_P(CachedDownload, ADownloadChangedAfterwardsIsFetchedAgain) {
    log::Capture quiet;
    HttpServer server;
    const std::string body = png("kept", 3000);
    server.route("/k.png", Reply{200, {{"Content-Type", "image/png"}, {"Cache-Control", "max-age=600"}}, body});
    TempDir dir;
    auto cache = std::make_shared<DownloadCache>(dir.file("cache"));
    Fetcher fetcher = this->fetcher(options(cache));
    const DownloadResult first = fetcher.download_image(server.url("/k.png"), dir.file("1/a.png"));
    ASSERT_TRUE(first.success()) << first.error_msg;
    EXPECT_EQ(first.body_size, body.size());
    EXPECT_EQ(first.body_sha256, sha256_hex(body));
#ifndef _WIN32
    // Two names for one file: the download itself and the cache's body.
    EXPECT_EQ(fs::hard_link_count(fs::u8path(first.image_path)), 2u);
#endif
    {
        // Opening for both reading and writing does not empty the file. The edit is made in place,
        // so it also reaches the cache's name for the same file.
        std::fstream edit(fs::u8path(first.image_path), std::ios::in | std::ios::out | std::ios::binary);
        edit.seekp(100);
        // Byte 100 was a 'w' (100 % 26 is 22), so this is a real change. The length stays 3000,
        // which means that a look at the size would not notice it.
        edit.put('#');
    }
    server.clear_requests();
    const DownloadResult second = fetcher.download_image(server.url("/k.png"), dir.file("2/a.png"));
    ASSERT_TRUE(second.success()) << second.error_msg;
    // The entry is still fresh for its 600 seconds, so only a check of the body itself can have
    // led to this fetch.
    EXPECT_FALSE(second.from_cache);
    EXPECT_EQ(file_text(second.image_path), body);
    EXPECT_EQ(server.requests().size(), 1u);

    // Downloading to that name again makes a new file: the cache's body stays whole.
    for (const char* target : {"2/a.png", "3/a.png"}) {
        // The first target already exists and may be the cache's body under another name. Writing
        // into it would spoil the cache, and the second target would then no longer come from
        // there.
        const DownloadResult again = fetcher.download_image(server.url("/k.png"), dir.file(target));
        EXPECT_TRUE(again.from_cache) << target;
        EXPECT_EQ(file_text(again.image_path), body) << target;
    }
}

TEST_P(CachedDownload, ADamagedEntryIsFetchedAgainAndKeptAnew) {
    struct Case {
        const char* name;
        const char* folder;  // whose file is spoilt
        std::function<void(const std::string& file)> spoil;
    };
    // Changes one byte and keeps the length, so the damage shows in the content alone.
    auto flip = [](const std::string& file) {
        auto bytes = norvelle::test::read_file(file);
        bytes[bytes.size() / 2] ^= 0x20;
        norvelle::test::write_file(file, bytes);
    };
    auto cut = [](const std::string& file) { fs::resize_file(fs::u8path(file), 20); };
    auto lose = [](const std::string& file) { fs::remove(fs::u8path(file)); };
    const Case cases[] = {
        {"a byte of the body", "objects", flip},
        {"a cut body", "objects", cut},
        {"a lost body", "objects", lose},
        {"a byte of the entry", "entries", flip},
        {"a cut entry", "entries", cut},
    };
    log::Capture quiet;
    HttpServer server;
    const std::string body = png("whole", 5000);
    // Without a tag the entry is used while fresh, so the damage is met with no request made. With
    // one, the entry is stale and the damage may come to light only after the server has answered
    // 304.
    for (const char* etag : {"", "\"1\""}) {  // used fresh, and revalidated by a 304
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (*etag ? " (revalidated)" : " (fresh)"));
            TempDir dir;
            ClockShift clock;
            Origin origin;
            test::HeaderList headers{{"Cache-Control", "max-age=60"}};
            if (*etag) headers.emplace_back("ETag", etag);
            origin.set({body, headers});
            origin.serve_on(server, "/d.png");
            auto cache = std::make_shared<DownloadCache>(dir.file("cache"));
            Fetcher fetcher = this->fetcher(options(cache));
            ASSERT_TRUE(fetcher.download_image(server.url("/d.png"), dir.file("1/a.png")).success());
            // The cache holds a single download here, so this spoils its one body or its one
            // entry. A missing folder would throw and fail the test.
            for (const auto& f : fs::directory_iterator(fs::u8path(dir.file("cache")) / c.folder))
                c.spoil(f.path().u8string());
            if (*etag) clock.advance(120s);
            server.clear_requests();

            const DownloadResult again = fetcher.download_image(server.url("/d.png"), dir.file("2/a.png"));
            ASSERT_TRUE(again.success()) << again.error_msg;
            EXPECT_FALSE(again.from_cache);
            EXPECT_EQ(file_text(again.image_path), body);
            const auto sent = requests_for(server, "/d.png");
            ASSERT_FALSE(sent.empty());
            // The last request is the one that matters: a conditional request may come first and
            // get a 304, which is of no use without a whole body. The request after it must not
            // name the tag, or it would get another 304.
            EXPECT_EQ(sent.back().header("If-None-Match"), "");  // the body itself was asked for

            server.clear_requests();
            // The clock has not moved since the second download, so its entry is fresh and must
            // answer without a request.
            const DownloadResult kept = fetcher.download_image(server.url("/d.png"), dir.file("3/a.png"));
            EXPECT_TRUE(kept.from_cache);
            EXPECT_EQ(file_text(kept.image_path), body);
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

TEST_P(CachedDownload, NothingIsKeptFromAFailedAnswer) {
    struct Case {
        const char* name;
        Reply reply;
        std::uint64_t max_download_bytes;
    };
    const test::HeaderList cacheable{{"Cache-Control", "max-age=3600"}, {"ETag", "\"1\""}};
    const std::string body = png("body", 4000);
    Reply not_found = Reply::status_only(404, "image/png", body);
    Reply cut = Reply::ok("image/png", "");
    // 1000 bytes are sent although 4000 are announced, so the transfer ends too early.
    cut.pieces = {body.substr(0, 1000)};
    cut.announced_length = 4000;
    Reply page = Reply::ok("text/html", "<html>" + std::string(2000, 'x'));
    Reply server_error = Reply::status_only(500, "image/png", body);
    Reply too_large = Reply::ok("image/png", body);
    // All five answers allow caching, so it is the failure alone that keeps them out of the cache.
    for (Reply* r : {&not_found, &cut, &page, &server_error, &too_large})
        for (const auto& h : cacheable) r->headers.push_back(h);
    const Case cases[] = {
        {"404", not_found, MAX_DOWNLOAD_BYTES},
        {"500", server_error, MAX_DOWNLOAD_BYTES},
        {"cut transfer", cut, MAX_DOWNLOAD_BYTES},
        {"not an image", page, MAX_DOWNLOAD_BYTES},
        {"over the size limit", too_large, 1000},
    };
    log::Capture quiet;
    HttpServer server;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = "/f" + std::to_string(index++) + ".png";
        server.route(path, c.reply);
        auto cache = std::make_shared<DownloadCache>(dir.file("cache"));
        FetchOptions o = options(cache);
        o.max_download_bytes = c.max_download_bytes;
        // No delays means no further attempts, so the answers that might be tried again fail at
        // once.
        o.retry.delays.clear();
        Fetcher fetcher = this->fetcher(o);
        EXPECT_FALSE(fetcher.download_image(server.url(path), dir.file("1/a.png")).success());
        // Counts files in all subfolders, so a partly written body left behind would show as well.
        EXPECT_EQ(files_under(fs::u8path(dir.file("cache"))), 0u);
        server.clear_requests();
        EXPECT_FALSE(fetcher.download_image(server.url(path), dir.file("2/a.png")).from_cache);
        EXPECT_FALSE(requests_for(server, path).empty());
    }
}

TEST_P(CachedDownload, AbortedRunUsesNoCache) {
    log::Capture quiet;
    HttpServer server;
    server.route("/a.png", Reply{200, {{"Content-Type", "image/png"}, {"Cache-Control", "max-age=600"}}, png("a")});
    TempDir dir;
    auto cache = std::make_shared<DownloadCache>(dir.file("cache"));
    std::atomic<bool> stop{false};
    FetchOptions o = options(cache);
    // The fetcher gets a pointer to the flag, which is declared earlier and so outlives it.
    o.abort_flag = &stop;
    Fetcher fetcher = this->fetcher(o);
    ASSERT_TRUE(fetcher.download_image(server.url("/a.png"), dir.file("1/a.png")).success());
    stop = true;
    // The first download is still fresh in the cache and could have answered without the server,
    // but an aborted run must fail all the same.
    const DownloadResult stopped = fetcher.download_image(server.url("/a.png"), dir.file("2/a.png"));
    EXPECT_FALSE(stopped.success());
    EXPECT_FALSE(stopped.from_cache);
}

TEST_P(CachedDownload, TheProbesAnswerIsReusedWhileFresh) {
    struct Case {
        const char* name;
        test::HeaderList headers;
        bool image;
        bool reused;
    };
    // A "no image" answer is reused just like a yes. A validator alone is not enough: with no
    // lifetime the probe asks the server again.
    const Case cases[] = {
        {"fresh image", {{"Content-Type", "image/webp"}, {"Cache-Control", "max-age=600"}}, true, true},
        {"fresh page", {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=600"}}, false, true},
        {"validators alone", {{"Content-Type", "image/webp"}, {"ETag", "\"1\""}}, true, false},
        {"no-store", {{"Content-Type", "image/webp"}, {"Cache-Control", "no-store, max-age=600"}}, true, false},
    };
    log::Capture quiet;
    HttpServer server;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = "/item" + std::to_string(index++);
        server.route(path, Reply{200, c.headers, "x"});
        auto cache = std::make_shared<DownloadCache>(dir.file("cache"));
        Fetcher fetcher = this->fetcher(options(cache));
        const ProbeAnswer first = fetcher.probe(server.url(path));
        EXPECT_EQ(first.image, c.image);
        EXPECT_FALSE(first.from_cache);
        server.clear_requests();
        const ProbeAnswer second = fetcher.probe(server.url(path));
        EXPECT_EQ(second.image, c.image);
        EXPECT_EQ(second.from_cache, c.reused);
        // A reused answer must reach the caller without any request, and one that is not reused
        // must send at least one.
        EXPECT_EQ(server.requests().empty(), c.reused);
    }
}

TEST(CacheBound, TheLeastRecentlyUsedEntriesGoFirst) {
    log::Capture quiet;
    HttpServer server;
    TempDir dir;
    // Three bodies take 60,000 bytes, which leaves 10,000 of the bound for their entry files; a
    // fourth would make 80,000.
    const std::size_t body_size = 20'000;
    // Three entries (bodies and their small entry files) fit, four do not.
    auto cache = std::make_shared<DownloadCache>(dir.file("cache"), 70'000);
    FetchOptions o = fast_options();
    o.cache = cache;
    Fetcher fetcher(o);
    auto fetch = [&](const std::string& name) {
        const std::string path = "/" + name + ".png";
        server.route(path, Reply{200, {{"Content-Type", "image/png"}, {"Cache-Control", "max-age=600"}},
                                 png(name, body_size)});
        return fetcher.download_image(server.url(path), dir.file("run/" + name + ".png"));
    };
    // Looks into the cache directly, so asking whether a name is kept does not download it again.
    auto kept = [&](const std::string& name) {
        return cache->find(CacheEntry::Method::Get, server.url("/" + name + ".png")).has_value();
    };
    // Stored in this order, so a would be the first to go if nothing used it again.
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(fetch(name).success());
    std::this_thread::sleep_for(10ms);  // recency is the entry's file time
    EXPECT_TRUE(fetch("a").from_cache);  // now b is the least recently used
    ASSERT_TRUE(fetch("d").success());
    EXPECT_TRUE(kept("a"));
    EXPECT_FALSE(kept("b"));
    EXPECT_TRUE(kept("c"));
    EXPECT_TRUE(kept("d"));
    // The body of b has to go along with its entry, or the folder would grow past the bound
    // unseen.
    EXPECT_EQ(files_under(fs::u8path(dir.file("cache")) / "objects"), 3u);
    // The bound covers all files in the folder, the small entry files as well as the bodies.
    std::uintmax_t total = 0;
    for (const auto& f : fs::recursive_directory_iterator(fs::u8path(dir.file("cache"))))
        if (f.is_regular_file()) total += f.file_size();
    EXPECT_LE(total, 70'000u);

    // A body above the whole bound is not kept at all.
    auto tiny = std::make_shared<DownloadCache>(dir.file("tiny"), 1000);
    // The body of 20,000 bytes is far above this bound of 1000. The download itself must still
    // succeed.
    o.cache = tiny;
    Fetcher small(o);
    ASSERT_TRUE(small.download_image(server.url("/a.png"), dir.file("run2/a.png")).success());
    EXPECT_EQ(files_under(fs::u8path(dir.file("tiny"))), 0u);
}

TEST(CacheFailure, AFolderThatCannotBeWrittenFallsBackToFetching) {
    log::Capture quiet;
    HttpServer server;
    server.route("/a.png", Reply{200, {{"Content-Type", "image/png"}, {"Cache-Control", "max-age=600"}}, png("a")});
    TempDir dir;
    // A plain file stands where the cache's parent folder would be, so the folder cannot be
    // created. Unlike missing permissions, this also stops a user with full rights.
    norvelle::test::write_file(dir.file("plain_file"), "not a folder");
    FetchOptions o = fast_options();
    o.cache = std::make_shared<DownloadCache>(dir.file("plain_file/cache"));
    Fetcher fetcher(o);
    for (const char* run : {"1", "2"}) {
        const DownloadResult r = fetcher.download_image(server.url("/a.png"), dir.file(std::string(run) + "/a.png"));
        ASSERT_TRUE(r.success()) << r.error_msg;
        EXPECT_FALSE(r.from_cache);
    }
    // One request for each download: nothing was kept, and the failed cache caused no extra fetch.
    EXPECT_EQ(server.requests().size(), 2u);
}

namespace {

// Four versions of one image, each with its own ETag and stale at once: each
// request either gets a 304 (when it holds the version the server picked) or
// a new whole body, so readers and writers of the one entry interleave.
struct Churn {
    std::vector<std::string> bodies;
    // Numbers the requests across all clients. Atomic, so that requests answered at the same time
    // still get different numbers.
    std::atomic<int> served{0};

    Churn() {
        // The versions differ in both tag and length, so a file cut short, or one that mixes the
        // start of one version with the length of another, equals none of them.
        for (int v = 0; v < 4; ++v) bodies.push_back(png("version " + std::to_string(v), 200'000 + v * 1000));
    }
    Reply answer(const ReceivedRequest& request) {
        // Jumps about instead of counting up: the first eight requests get versions 0, 2, 0, 3, 1,
        // 3, 2, 0. A client therefore sometimes holds the version picked and sometimes not.
        const int v = (served++ * 7 / 3) % 4;
        const std::string etag = "\"v" + std::to_string(v) + "\"";
        // With max-age=0 an entry is never fresh, so each download has to ask and may rewrite the
        // entry.
        if (request.header("If-None-Match") == etag) return Reply{304, {{"ETag", etag}, {"Cache-Control", "max-age=0"}}, ""};
        return Reply{200, {{"Content-Type", "image/png"}, {"ETag", etag}, {"Cache-Control", "max-age=0"}}, bodies[v]};
    }
    // Compares the whole text; a file that is not there counts as no version.
    bool is_a_version(const std::optional<std::string>& text) const {
        return text && std::find(bodies.begin(), bodies.end(), *text) != bodies.end();
    }
};

// Downloads the churning address `rounds` times with its own cache object
// over `folder`; the number of downloads that failed or came back torn.
int churn_downloads(const Churn& churn, const std::string& url, const std::string& folder, const std::string& targets,
                    int rounds) {
    FetchOptions o = fast_options();
    // Callers share nothing but the folder, so any coordination between them has to work through
    // the files in it.
    o.cache = std::make_shared<DownloadCache>(folder);
    Fetcher fetcher(o);
    int bad = 0;
    for (int i = 0; i < rounds; ++i) {
        // Each round writes to a name of its own, and callers pass different target folders, so a
        // torn file cannot be the work of two downloads writing to one target.
        const DownloadResult r = fetcher.download_image(url, platform::join_path(targets, std::to_string(i) + ".png"));
        if (!r.success() || !churn.is_a_version(file_text(r.image_path))) ++bad;
    }
    return bad;
}

// A half-written file shows as a damaged entry or body, even where the digest
// then saves the download.
std::size_t torn_files_seen(const log::Capture& log) {
    std::size_t n = 0;
    // Matches the start of the two warnings that the cache logs for a damaged body and a damaged
    // entry. The texts have to stay the same as the cache's, or nothing would be counted here.
    for (const std::string& m : log.messages(log::Level::Warning))
        if (m.rfind("下载缓存的内容已损坏", 0) == 0 || m.rfind("下载缓存的条目已损坏", 0) == 0) ++n;
    return n;
}

// Opens the folder with a new cache object once the writers are done. The ASSERT leaves just this
// function, so the missing entry is not used but the calling test goes on.
void expect_one_whole_entry(const Churn& churn, const std::string& folder, const std::string& url) {
    DownloadCache cache(folder);
    const std::optional<CacheEntry> entry = cache.find(CacheEntry::Method::Get, url);
    ASSERT_TRUE(entry);
    std::string body;
    // The body arrives in pieces, and returning true asks for the next one.
    EXPECT_TRUE(cache.read_body(*entry, [&](std::string_view piece) {
        body.append(piece);
        return true;
    }));
    EXPECT_TRUE(churn.is_a_version(body));
    // All versions belong to one address and method, so they replace each other in a single entry
    // file and nothing else may remain beside it.
    EXPECT_EQ(files_under(fs::u8path(folder) / "entries"), 1u);
}

}  // namespace

TEST(CacheSharing, TwoCacheObjectsOverOneFolderAtOnce) {
    log::Capture quiet;
    HttpServer server;
    Churn churn;
    server.route("/churn.png", [&](const ReceivedRequest& r) { return churn.answer(r); });
    TempDir dir;
    const std::string url = server.url("/churn.png");
    // Sized before the threads start: each thread writes its own element and the vector never
    // grows, so no lock is needed.
    std::vector<int> bad(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            bad[t] = churn_downloads(churn, url, dir.file("cache"), dir.file("t" + std::to_string(t)), 25);
        });
    // The results and the log are read after all threads have ended.
    for (auto& t : threads) t.join();
    for (int b : bad) EXPECT_EQ(b, 0);
    EXPECT_EQ(torn_files_seen(quiet), 0u);
    expect_one_whole_entry(churn, dir.file("cache"), url);
}

#ifndef _WIN32
// The second process of the test below: this test binary started again, so
// nothing of the first (its server's thread, its locks) is copied into it.
TEST(CacheSharing, DISABLED_SecondProcess) {
    const std::optional<std::string> url = platform::environment_variable("NORVELLE_TEST_CHURN_URL");
    const std::optional<std::string> folder = platform::environment_variable("NORVELLE_TEST_CHURN_DIR");
    // Also skips when someone runs the disabled tests by hand, without the address and folder that
    // the parent passes on.
    if (!url || !folder) GTEST_SKIP() << "run by CacheSharing.TwoProcessesAtOnce";
    log::Capture quiet;
    // Serves nothing here. It only holds the bodies to compare with, which equal the parent's
    // because png builds them from the version number alone.
    const Churn churn;
    // A failed check makes the process end with a non-zero code, which is how the parent learns of
    // it.
    EXPECT_EQ(churn_downloads(churn, *url, platform::join_path(*folder, "cache"), platform::join_path(*folder, "child"), 40), 0);
    EXPECT_EQ(torn_files_seen(quiet), 0u);
}

TEST(CacheSharing, TwoProcessesAtOnce) {
    log::Capture quiet;
    HttpServer server;
    Churn churn;
    server.route("/churn.png", [&](const ReceivedRequest& r) { return churn.answer(r); });
    TempDir dir;
    const std::string url = server.url("/churn.png");
    // The path names the running program on Linux. Both flags are needed: the filter picks the one
    // test, and without the other a name that begins with DISABLED_ would not run.
    std::string self = "/proc/self/exe", filter = "--gtest_filter=CacheSharing.DISABLED_SecondProcess",
                disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    std::vector<std::string> env_text{"NORVELLE_TEST_CHURN_URL=" + url, "NORVELLE_TEST_CHURN_DIR=" + platform::to_utf8(dir.path())};
    // The rest of the environment is passed on too, since the child gets exactly the list built
    // here.
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    // Pointers are taken once the list is complete: while it grows, its strings may move and leave
    // earlier pointers behind.
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t child = -1;
    // posix_spawn returns an error number, or 0 when it worked.
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv, env.data()), 0);
    // Runs while the child does the same with the same cache folder, so the two processes compete
    // for the entry.
    const int bad = churn_downloads(churn, url, dir.file("cache"), dir.file("parent"), 40);
    int status = 0;
    // The child has to be finished before the folder is examined, or it might still be writing
    // there.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second process saw a torn or failed download";
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(torn_files_seen(quiet), 0u);
    // Two times 40 downloads, each with at least one request because no entry is ever fresh.
    EXPECT_GE(churn.served.load(), 80);  // both processes reached the server
    expect_one_whole_entry(churn, dir.file("cache"), url);
}
#endif
