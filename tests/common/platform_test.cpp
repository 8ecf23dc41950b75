/*
 * Tests the layer that carries UTF-8 text across the file system, the environment, the program's
 * arguments and its error messages. Tests on the fixture each get a folder of their own with a
 * Chinese name, turn text into paths with to_path on the way in and back with to_utf8 on the way
 * out. File operations answer with a Status, which error_of flattens to a string, so a step that
 * worked compares equal to "". Some tests compare against environment variables that a prepared
 * run sets and skip without them. The Windows part calls the system directly to hold files open
 * and to read the program's resources.
 */
#include "common/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace norvelle;

namespace {
// The reason a step failed, empty when it succeeded.
std::string error_of(const norvelle::Status& status) { return status ? std::string() : status.error().message; }
}  // namespace

namespace {

// A fresh folder with a Chinese name; paths in and out are UTF-8 text.
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tick count goes into the folder's name, so tests run one after another do not meet
        // each other's files.
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        // The name passes through to_path before it is joined: on Windows a path built straight
        // from a narrow string would be read in the local code page, not as UTF-8.
        root_ = platform::to_utf8(std::filesystem::temp_directory_path() /
                                  platform::to_path("平台_张三_" + std::to_string(stamp)));
        std::filesystem::create_directories(platform::to_path(root_));
    }
    // This form of remove_all throws when it fails, so streams and handles on files below root_
    // have to be closed by the end of the test body.
    void TearDown() override { std::filesystem::remove_all(platform::to_path(root_)); }

    // Creates the file, or empties one already there, and returns its UTF-8 path. The stream is a
    // temporary that closes at the end of its statement, so the content is on disk and the file is
    // not held when the path is handed on.
    std::string file(const std::string& name, const std::string& content) const {
        const std::string path = platform::join_path(root_, name);
        std::ofstream(platform::to_path(path), std::ios::binary) << content;
        return path;
    }
    // A file that cannot be opened reads as an empty string, so comparing with some expected
    // content also checks that the file exists.
    static std::string read(const std::string& path) {
        std::ifstream in(platform::to_path(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Kept as UTF-8 text, not as a path, and converted at each use, so the conversions are
    // exercised throughout.
    std::string root_;
};

TEST_F(PlatformTest, ChinesePathsSurviveTheFileSystem) {
    const std::string folder = platform::join_path(root_, "商品图片_2026");
    // The result is true only if a folder was created, so this also shows that the name was free.
    ASSERT_TRUE(std::filesystem::create_directories(platform::to_path(folder)));
    const std::string path = platform::join_path(folder, "3_2_工作表1.png");
    std::ofstream(platform::to_path(path), std::ios::binary) << "png";

    std::vector<std::string> names;
    // The name is read back from the folder listing: this is what the file system stored, not just
    // a round trip through the two conversions.
    for (const auto& entry : std::filesystem::directory_iterator(platform::to_path(folder)))
        names.push_back(platform::to_utf8(entry.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{"3_2_工作表1.png"});
    EXPECT_EQ(read(path), "png");
    EXPECT_EQ(platform::to_utf8(platform::to_path(path)), path);
}

TEST_F(PlatformTest, PathsShownToUsersHaveOneKindOfSeparator) {
    // What a Qt picker gives, joined with a name by the platform's separator.
    const std::string joined = platform::join_path("C:/Users/张三/桌面", "商品图片_20260102");
    const std::string shown = platform::native_separators(joined);
#ifdef _WIN32
    // join_path already turns the picker's forward slashes round on Windows, so native_separators
    // has nothing left to change there.
    EXPECT_EQ(joined, "C:\\Users\\张三\\桌面\\商品图片_20260102");
    EXPECT_EQ(shown, "C:\\Users\\张三\\桌面\\商品图片_20260102");
#else
    EXPECT_EQ(shown, "C:/Users/张三/桌面/商品图片_20260102");
#endif
    // Converting twice gives the same text, so a caller need not know whether a path was converted
    // before.
    EXPECT_EQ(platform::native_separators(shown), shown);
}

TEST_F(PlatformTest, PathsBeyondTwoHundredSixtyCharacters) {
    // Output folder, run folder with its stamp, image folder and file name, as a deep run makes them.
    std::string folder = root_;
    // Each round adds 21 characters, the number and a separator: 23 for 0 to 9 and 24 for 10 and
    // 11, so 278 in all on top of root_.
    for (int i = 0; i < 12; ++i) folder = platform::join_path(folder, "商品图片汇总表_2026年第" + std::to_string(i) + "季度_处理完成");
    // The size is in the system's own units, UTF-16 on Windows and bytes elsewhere. It is asserted
    // because a short temporary folder could otherwise leave the path too short to test anything.
    ASSERT_GT(platform::to_path(folder).native().size(), 300u);
    ASSERT_TRUE(std::filesystem::create_directories(platform::to_path(folder)));
    const std::string from = platform::join_path(folder, "12_3_工作表1.jpg");
    std::ofstream(platform::to_path(from), std::ios::binary) << "jpg";
    const std::string to = platform::join_path(folder, "12_3_工作表1.png");
    EXPECT_EQ(error_of(platform::rename_no_replace(from, to)), "");
    EXPECT_EQ(read(to), "jpg");

    // mingw's remove_all cannot walk this deep: the folders go one by one.
    std::filesystem::remove(platform::to_path(to));
    // Removing a folder needs it empty, so the walk goes from the deepest one upwards, after the
    // file in it. It ends at root_ because folder was built by joining names onto root_, and
    // TearDown removes root_ itself.
    for (auto p = platform::to_path(folder); p != platform::to_path(root_); p = p.parent_path())
        std::filesystem::remove(p);
}

// The steps build on each other: the first rename puts the target in place that the second must
// refuse to overwrite and that replace_file then does overwrite.
TEST_F(PlatformTest, RenameNeverReplacesAndNamesBothPathsWhenItFails) {
    const std::string from = file("图片.jpg", "new");
    const std::string to = platform::join_path(root_, "图片.png");
    std::string error;
    ASSERT_EQ(error_of(platform::rename_no_replace(from, to)), "");
    EXPECT_FALSE(std::filesystem::exists(platform::to_path(from)));
    EXPECT_EQ(read(to), "new");

    const std::string other = file("另一张.jpg", "other");
    error = error_of(platform::rename_no_replace(other, to));
    // A refusal has to leave both files as they were, which the two reads below confirm.
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read(to), "new");
    EXPECT_EQ(read(other), "other");
    EXPECT_TRUE(text::is_valid_utf8(error)) << error;
    // The message is searched for the paths in their native form, since root_ or the joined text
    // may be written with other separators.
    EXPECT_NE(error.find(platform::native_separators(other)), std::string::npos) << error;
    EXPECT_NE(error.find(platform::native_separators(to)), std::string::npos) << error;

    // The same pair of paths now succeeds, so the refusal above came from the existing target and
    // not from the source.
    EXPECT_EQ(error_of(platform::replace_file(other, to)), "");
    EXPECT_EQ(read(to), "other");
    EXPECT_FALSE(std::filesystem::exists(platform::to_path(other)));
}

TEST_F(PlatformTest, ASecondNameReplacesWhatWasThereAndOutlivesTheFirst) {
    const std::string from = file("原图.png", "pixels");
    const std::string to = file("3_3_表.png", "old");
    std::string error;
    // The target already holds "old": unlike rename_no_replace, this call is expected to replace
    // it.
    ASSERT_EQ(error_of(platform::link_or_copy_file(from, to)), "");
    EXPECT_EQ(read(to), "pixels");
    EXPECT_EQ(read(from), "pixels");
    // Replacing one name with a new file leaves the other as it was.
    ASSERT_EQ(error_of(platform::replace_file(file("新.png", "changed"), from)), "");
    // If both names share one file, replace_file must swap the file behind the first name. Writing
    // into it in place would show up here as "changed".
    EXPECT_EQ(read(to), "pixels");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(platform::to_path(root_)))
        names.push_back(platform::to_utf8(entry.path().filename()));
    // A folder lists its names in no fixed order. Sorted by bytes, the digit 3 comes before the
    // first byte of a Chinese character.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"3_3_表.png", "原图.png"}));  // nothing left half-made

    const std::string missing = platform::join_path(root_, "没有.png");
    // With a missing source the call must fail before it touches the target, which still reads
    // "pixels" afterwards.
    error = error_of(platform::link_or_copy_file(missing, to));
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    EXPECT_EQ(read(to), "pixels");
}

TEST_F(PlatformTest, ErrorTextsAreUtf8) {
    const std::string missing = platform::join_path(root_, "不存在的文件.xlsx");
    std::string error;
    error = error_of(platform::rename_no_replace(missing, missing + ".bak"));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(text::is_valid_utf8(error)) << error;
    EXPECT_NE(error.find("不存在的文件.xlsx"), std::string::npos) << error;

    try {
        (void)std::filesystem::file_size(platform::to_path(missing));
        // Reached only if file_size did not throw, in which case the checks in the handler would
        // be passed over silently.
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        const std::string text = platform::exception_text(e);
        EXPECT_TRUE(text::is_valid_utf8(text)) << text;
        EXPECT_NE(text.find(platform::native_separators(missing)), std::string::npos) << text;
    }

    const std::error_code no_file = std::make_error_code(std::errc::no_such_file_or_directory);
    // The list keeps both strings alive until the loop ends, so the reference stays valid in its
    // body.
    for (const std::string& text : {platform::error_text(no_file), platform::errno_text(ENOENT)}) {
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(text::is_valid_utf8(text)) << text;
    }
    // Elsewhere than Windows there is no local code page to read it in: the bytes are replaced.
    const std::string foreign = platform::exception_text(std::runtime_error("bad \xFE\xCE"));
    EXPECT_TRUE(text::is_valid_utf8(foreign)) << foreign;
#ifndef _WIN32
    // Two bytes give two replacement characters: FE can start no sequence, and CE starts one that
    // the text ends before completing.
    EXPECT_EQ(foreign, "bad \xEF\xBF\xBD\xEF\xBF\xBD");
#endif
}

#ifdef _WIN32
TEST(PlatformRules, LibraryMessagesInTheLocalCodePageBecomeUtf8) {
    // Text that is already valid UTF-8 must come through unchanged, whatever the code page.
    EXPECT_EQ(platform::local_text("连接失败 ok"), "连接失败 ok");
    // These four bytes mean the expected two characters in code page 936 alone, so the comparison
    // is limited to it.
    if (GetACP() == 936) {
        EXPECT_EQ(platform::local_text("\xCE\xC4\xBC\xFE"), "文件");  // GBK
    }
    // No particular result is expected for these bytes, as it depends on the code page; it just
    // has to be valid UTF-8.
    EXPECT_TRUE(text::is_valid_utf8(platform::local_text("\x80\xFF")));
}

TEST_F(PlatformTest, WindowsMessagesAreUtf8InTheLocalLanguage) {
    const std::error_code not_found(ERROR_FILE_NOT_FOUND, std::system_category());
    const std::string text = platform::error_text(not_found);
    EXPECT_TRUE(text::is_valid_utf8(text)) << text;
    EXPECT_FALSE(text.empty());
    // System messages on Windows come with a line break at the end, which error_text has to take
    // off.
    EXPECT_NE(text.back(), '\n');
    // The Windows check runs in a Chinese locale and says so.
    if (const auto code_page = platform::environment_variable("NORVELLE_EXPECTED_CODE_PAGE")) {
        EXPECT_EQ(GetACP(), static_cast<UINT>(std::stoul(*code_page)));
    }
    if (GetACP() == 936) {
        EXPECT_NE(text.find("找不到"), std::string::npos) << text;
    }
}

// Lower-casing and comparing just the start accepts any region or spelling after "zh". In other
// code pages nothing is checked.
TEST(PlatformRules, UserLanguageIsTheInterfaceLanguage) {
    // The check's Chinese locale gives wine a Chinese interface.
    if (GetACP() == 936) EXPECT_EQ(text::to_lower_ascii(platform::user_language()).rfind("zh", 0), 0u)
        << platform::user_language();
}

TEST_F(PlatformTest, RenameWaitsForAProgramThatHoldsTheFileBriefly) {
    const std::string from = file("扫描中.xlsx.tmp", "book");
    const std::string to = platform::join_path(root_, "扫描中.xlsx");
    const auto hold = [&] {
        // A scanner's open: no FILE_SHARE_DELETE, so no rename while it lasts.
        return CreateFileW(platform::to_path(from).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };

    HANDLE held = hold();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The handle is closed after 300 ms, so replace_file meets the held file first and can succeed
    // only by trying again.
    std::thread release([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CloseHandle(held);
    });
    // An EXPECT, not an ASSERT: leaving the test here would destroy a thread that has not been
    // joined, which ends the whole program.
    EXPECT_EQ(error_of(platform::replace_file(from, to)), "");
    release.join();
    EXPECT_EQ(read(to), "book");

    // Held for longer than the retries last: the rename fails and both stay.
    const std::string again = file("仍被占用.tmp", "again");
    // No thread releases this handle, so it stays open through the whole call below and outlasts
    // its retries.
    HANDLE long_hold = CreateFileW(platform::to_path(again).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(long_hold, INVALID_HANDLE_VALUE);
    const std::string error = error_of(platform::rename_no_replace(again, platform::join_path(root_, "仍被占用.xlsx")));
    EXPECT_FALSE(error.empty());
    // Closed before TearDown, because a file opened without FILE_SHARE_DELETE cannot be removed
    // while it is held.
    CloseHandle(long_hold);
    EXPECT_TRUE(text::is_valid_utf8(error)) << error;
    EXPECT_EQ(read(again), "again");
}

TEST(PlatformRules, TheProgramCarriesItsManifestAndVersion) {
    // Built into the Windows check the way the programs build them.
    if (!platform::environment_variable("NORVELLE_EXPECTED_RESOURCES")) GTEST_SKIP() << "not the Windows check";
    // A null module means the running program itself, so this reads the resources linked into the
    // test binary.
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
    // The resource is plain bytes without a terminating zero, so its length has to come from
    // SizeofResource.
    const std::string manifest(bytes, SizeofResource(nullptr, found));
    EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << manifest;

    HRSRC version = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
    ASSERT_NE(version, nullptr);
    const char* block = static_cast<const char*>(LockResource(LoadResource(nullptr, version)));
    const std::string raw(block, SizeofResource(nullptr, version));
    // The fixed part follows the wide key "VS_VERSION_INFO" and its padding.
    const std::size_t at = raw.find(std::string("\xBD\x04\xEF\xFE", 4));  // VS_FIXEDFILEINFO's signature
    ASSERT_NE(at, std::string::npos);
    // Checked after the search result, since npos plus a size would wrap round to a small number
    // and pass.
    ASSERT_LE(at + sizeof(VS_FIXEDFILEINFO), raw.size());
    VS_FIXEDFILEINFO info;
    // Copied out because the offset was found by searching and need not be aligned for the
    // structure.
    std::memcpy(&info, raw.data() + at, sizeof info);
    // The high word is the major number and the low word the minor one: product version 3.1 is
    // stored as 0x00030001.
    EXPECT_EQ(HIWORD(info.dwProductVersionMS), 3u);
    EXPECT_EQ(LOWORD(info.dwProductVersionMS), 1u);
}

TEST(PlatformRules, OnlyAHeldFileIsWorthARetry) {
    for (int code : {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_ACCESS_DENIED})
        EXPECT_TRUE(platform::rename_worth_retrying(std::error_code(code, std::system_category()))) << code;
    // Waiting cures none of these. If an existing target counted as worth retrying, each refused
    // rename would first sit through the retries.
    for (int code : {ERROR_FILE_NOT_FOUND, ERROR_ALREADY_EXISTS, ERROR_PATH_NOT_FOUND})
        EXPECT_FALSE(platform::rename_worth_retrying(std::error_code(code, std::system_category()))) << code;
}
#endif

TEST(PlatformRules, ArgumentsArriveAsUtf8) {
    // The Windows check starts the tests with a Chinese argument and names it here.
    const std::optional<std::string> expected = platform::environment_variable("NORVELLE_EXPECTED_ARGUMENT");
    if (!expected) GTEST_SKIP() << "started without an expected argument";
#ifdef _WIN32
    const std::vector<std::string> args = platform::arguments(__argc, __argv);
#else
    const std::vector<std::string> args = platform::arguments(0, nullptr);
#endif
    // The argument may stand anywhere in the list, as the test framework's own flags can come
    // before or after it.
    EXPECT_NE(std::find(args.begin(), args.end(), *expected), args.end()) << *expected;
}

TEST(PlatformRules, TemporaryFolderIsTheOneTheCheckChose) {
    // The Windows check puts every test folder below a folder with a Chinese name.
    const std::optional<std::string> expected = platform::environment_variable("NORVELLE_EXPECTED_TEMP");
    if (!expected) GTEST_SKIP() << "started without an expected temporary folder";
    // The system may return the folder with a separator at the end, as Windows does, so the loop
    // below strips it before comparing.
    std::string temp = platform::to_utf8(std::filesystem::temp_directory_path());
    while (!temp.empty() && (temp.back() == '\\' || temp.back() == '/')) temp.pop_back();
    EXPECT_EQ(temp, *expected);
}

TEST(PlatformRules, EnvironmentVariablesAreUtf8) {
    platform::set_environment_variable("NORVELLE_TEST_变量", "值 张三");
    EXPECT_EQ(platform::environment_variable("NORVELLE_TEST_变量"), std::optional<std::string>("值 张三"));
    // A variable that was never set has to read as no value, which is different from an empty one.
    EXPECT_EQ(platform::environment_variable("NORVELLE_TEST_UNSET_VARIABLE"), std::nullopt);
}

// Sets environment variables for one test and puts the old values back.
class EnvironmentScope {
public:
    // Values go back in the order they were set, so set a name once per scope: a second call would
    // save the first call's value and put that back last.
    ~EnvironmentScope() {
        for (const auto& [name, value] : saved_) {
#ifdef _WIN32
            platform::set_environment_variable(name, value.value_or(""));
#else
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
#endif
        }
    }
    // Nothing: unset (an empty value where the system cannot unset).
    void set(const std::string& name, const std::optional<std::string>& value) {
        // The old value has to be read before the change below overwrites it.
        saved_.emplace_back(name, platform::environment_variable(name));
#ifdef _WIN32
        platform::set_environment_variable(name, value.value_or(""));
#else
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
#endif
    }

private:
    // Name and earlier value; no value means that the variable was not set.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PlatformRules, UserCacheFolderFollowsTheSystemsRule) {
    struct Case {
        std::optional<std::string> xdg, home, local_app_data;
        std::string expected;
    };
#ifdef _WIN32
    const Case cases[] = {
        {{}, {}, std::string("C:\\Users\\张三\\AppData\\Local"), "C:\\Users\\张三\\AppData\\Local\\Norvelle\\cache"},
        {{}, {}, std::string(""), ""},
    };
#else
    // XDG_CACHE_HOME counts if it is an absolute path; a relative or empty one is passed over for
    // .cache below HOME. With neither variable set the answer is empty.
    const Case cases[] = {
        {std::string("/x/缓存"), std::string("/home/a"), {}, "/x/缓存/norvelle"},
        {std::string("relative"), std::string("/home/a"), {}, "/home/a/.cache/norvelle"},
        {std::string(""), std::string("/home/a"), {}, "/home/a/.cache/norvelle"},
        {{}, std::string("/home/张三"), {}, "/home/张三/.cache/norvelle"},
        {{}, {}, {}, ""},
    };
#endif
    for (const Case& c : cases) {
        // A new scope for each case restores the environment in between, so no case sees what the
        // one before it set.
        EnvironmentScope scope;
        scope.set("XDG_CACHE_HOME", c.xdg);
        scope.set("HOME", c.home);
        scope.set("LOCALAPPDATA", c.local_app_data);
        EXPECT_EQ(platform::user_cache_dir(), c.expected) << c.xdg.value_or("-") << " " << c.home.value_or("-");
    }
}

}  // namespace
