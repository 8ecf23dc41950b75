// The run's settings read from their texts: one rule per setting, whoever gives the text.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "processing/settings.h"

using namespace norvelle::processing;

namespace {

// Each row parses into a fresh JobSettings, so no row sees what an earlier one stored. An accepted
// row checks the one field its setting writes. A refused row checks the error's setting, its
// above_limit flag, that its message quotes the text, and that both number fields still hold their
// defaults.
TEST(Settings, EachTextIsReadOrRefusedByItsOwnRule) {
    struct Case {
        Setting setting;
        std::string text;
        std::optional<int> value;  // the height or the workers; none: refused
        // True just for "257", one more than the accepted "256". A height too large for an int,
        // "2147483648", is refused with the flag false, as are texts that are no usable number.
        bool above_limit = false;
    } const cases[] = {
        {Setting::ImgHeight, "250", 250},
        {Setting::ImgHeight, "+20", 20},
        {Setting::ImgHeight, "2147483647", 2147483647},
        {Setting::ImgHeight, "2147483648", std::nullopt},
        {Setting::ImgHeight, "0", std::nullopt},
        {Setting::ImgHeight, "-5", std::nullopt},
        {Setting::ImgHeight, "12.5", std::nullopt},
        {Setting::ImgHeight, "", std::nullopt},
        {Setting::Jobs, "1", 1},
        {Setting::Jobs, "256", 256},
        {Setting::Jobs, "257", std::nullopt, true},
        {Setting::Jobs, "0", std::nullopt},
        {Setting::Jobs, "two", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(setting_key(c.setting)) + " '" + c.text + "'");
        JobSettings settings;
        const auto parsed = parse_setting(c.setting, c.text, settings);
        // This has to be an ASSERT: past it c.value also tells whether parsed holds a value or an
        // error, and the refused branch reads parsed.error() on the strength of that.
        ASSERT_EQ(parsed.has_value(), c.value.has_value()) << (parsed ? "" : parsed.error().message);
        if (c.value) {
            // The choice knows two settings. A row for a third one would be compared with
            // img_height, so it needs its own case here.
            EXPECT_EQ(c.setting == Setting::Jobs ? settings.jobs : settings.img_height, *c.value);
            continue;
        }
        EXPECT_EQ(parsed.error().setting, c.setting);
        EXPECT_EQ(parsed.error().above_limit, c.above_limit);
        EXPECT_NE(parsed.error().message.find("'" + c.text + "'"), std::string::npos) << parsed.error().message;
        // A refused text leaves the setting as it was.
        EXPECT_EQ(settings.img_height, DEFAULT_IMG_HEIGHT);
        // 0 is the value jobs has when nobody gave a text, yet the text "0" is itself refused
        // above. The stored 0 therefore means "not set" and cannot be asked for by its number.
        EXPECT_EQ(settings.jobs, 0);
    }
}

// Placement, picture size and the cache are read by their exact words: each
// word gives its value whatever was there; any other text is refused with the
// setting's own message and leaves the setting as it was.
TEST(Settings, WordSettingsAreReadByTheirExactWords) {
    // Getting and setting the field as an int lets one loop serve an enum and a bool alike. A new
    // setting needs its words, its refused texts, its message and this pair of functions.
    struct Case {
        Setting setting;
        // The order matters: the loop below starts a word from the value of the next one, and a
        // refused text from the value of the last one.
        std::vector<std::pair<std::string, int>> words;  // each word and the value it gives
        std::vector<std::string> refused;
        std::string message;  // of a refused text, before "'text'"
        std::function<int(const JobSettings&)> get;
        std::function<void(JobSettings&, int)> set;
    };
    const Case cases[] = {
        {Setting::Placement,
         {{placement_name(Placement::Floating), static_cast<int>(Placement::Floating)},
          {placement_name(Placement::ExcelCell), static_cast<int>(Placement::ExcelCell)},
          {placement_name(Placement::WpsCell), static_cast<int>(Placement::WpsCell)}},
         {"cell", "Excel-Cell", " floating", ""},
         "图片放置方式只能是 floating、excel-cell、wps-cell 或 floating-sized: ",
         [](const JobSettings& s) { return static_cast<int>(s.placement); },
         [](JobSettings& s, int v) { s.placement = static_cast<Placement>(v); }},
        {Setting::UseCache,
         {{"true", 1}, {"false", 0}},
         {"1", "no", "False", ""},
         "是否使用下载缓存只能是 true 或 false: ",
         [](const JobSettings& s) { return static_cast<int>(s.use_cache); },
         [](JobSettings& s, int v) { s.use_cache = v != 0; }},
        {Setting::PictureSize,
         {{picture_size_name(PictureSize::Full), static_cast<int>(PictureSize::Full)},
          {picture_size_name(PictureSize::Display), static_cast<int>(PictureSize::Display)}},
         {"Display", "full ", "small", "2", ""},
         "图片尺寸只能是 full 或 display: ",
         [](const JobSettings& s) { return static_cast<int>(s.picture_size); },
         [](JobSettings& s, int v) { s.picture_size = static_cast<PictureSize>(v); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(setting_key(c.setting));
        for (std::size_t i = 0; i < c.words.size(); ++i) {
            const auto& [word, value] = c.words[i];
            JobSettings settings;
            // Starts from another word's value, so a parse that stored nothing would be caught.
            // For the cache, "true" (i = 0) starts from false, and "false" (i = 1) wraps round to
            // index 0 and starts from true.
            c.set(settings, c.words[(i + 1) % c.words.size()].second);
            ASSERT_TRUE(parse_setting(c.setting, word, settings)) << word;
            EXPECT_EQ(c.get(settings), value) << word;
        }
        for (const std::string& bad : c.refused) {
            JobSettings settings;
            // The last words give WpsCell, false and Display, none of which is the default. A
            // refusal that put the default back would therefore fail the check at the end of this
            // loop.
            c.set(settings, c.words.back().second);
            const auto parsed = parse_setting(c.setting, bad, settings);
            ASSERT_FALSE(parsed) << bad;
            EXPECT_EQ(parsed.error().setting, c.setting);
            EXPECT_EQ(parsed.error().message, c.message + "'" + bad + "'");
            EXPECT_EQ(c.get(settings), c.words.back().second) << bad;
        }
    }
    EXPECT_TRUE(JobSettings{}.use_cache);
    // The table takes its words from picture_size_name itself, so it would follow a changed name
    // without complaint. These literals pin the words that users type.
    EXPECT_STREQ(picture_size_name(PictureSize::Full), "full");
    EXPECT_STREQ(picture_size_name(PictureSize::Display), "display");
}

TEST(Settings, TextsByKeyKeepTheDefaultsOfWhatIsAbsent) {
    // The "retry_run" key is not one of the five settings checked here, and its text "x" does not
    // make the reading fail.
    const auto all = parse_settings({{"img_height", "50"}, {"jobs", "3"}, {"placement", "excel-cell"},
                                     {"picture_size", "display"}, {"use_cache", "false"}, {"retry_run", "x"}});
    ASSERT_TRUE(all);
    EXPECT_FALSE(all->use_cache);
    EXPECT_EQ(all->img_height, 50);
    EXPECT_EQ(all->jobs, 3);
    EXPECT_EQ(all->placement, Placement::ExcelCell);
    EXPECT_EQ(all->picture_size, PictureSize::Display);

    const auto none = parse_settings({});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->img_height, DEFAULT_IMG_HEIGHT);
    EXPECT_EQ(none->jobs, 0);
    EXPECT_EQ(none->placement, Placement::Floating);
    EXPECT_TRUE(none->use_cache);
    EXPECT_EQ(none->picture_size, PictureSize::Full);

    // One refused text refuses the whole map, although the height beside it is good, and the error
    // names the setting at fault.
    const auto refused = parse_settings({{"img_height", "50"}, {"placement", "cell"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().setting, Setting::Placement);
}

}  // namespace
