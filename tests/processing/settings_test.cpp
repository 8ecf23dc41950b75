// The run's settings read from their texts: one rule per setting, whoever gives the text.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "processing/settings.h"

using namespace norvelle::processing;

namespace {

TEST(Settings, EachTextIsReadOrRefusedByItsOwnRule) {
    struct Case {
        Setting setting;
        std::string text;
        std::optional<int> value;  // the height or the workers; none: refused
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
        ASSERT_EQ(parsed.has_value(), c.value.has_value()) << (parsed ? "" : parsed.error().message);
        if (c.value) {
            EXPECT_EQ(c.setting == Setting::Jobs ? settings.jobs : settings.img_height, *c.value);
            continue;
        }
        EXPECT_EQ(parsed.error().setting, c.setting);
        EXPECT_EQ(parsed.error().above_limit, c.above_limit);
        EXPECT_NE(parsed.error().message.find("'" + c.text + "'"), std::string::npos) << parsed.error().message;
        // A refused text leaves the setting as it was.
        EXPECT_EQ(settings.img_height, DEFAULT_IMG_HEIGHT);
        EXPECT_EQ(settings.jobs, 0);
    }
}

TEST(Settings, PlacementsAreReadByTheirExactNames) {
    for (const Placement p : {Placement::Floating, Placement::ExcelCell, Placement::WpsCell}) {
        JobSettings settings;
        settings.placement = p == Placement::Floating ? Placement::WpsCell : Placement::Floating;
        ASSERT_TRUE(parse_setting(Setting::Placement, placement_name(p), settings));
        EXPECT_EQ(settings.placement, p);
    }
    for (const std::string bad : {"cell", "Excel-Cell", " floating", ""}) {
        JobSettings settings;
        const auto parsed = parse_setting(Setting::Placement, bad, settings);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().message, "图片放置方式只能是 floating、excel-cell 或 wps-cell: '" + bad + "'");
    }
}

TEST(Settings, TheCacheIsOnUnlessTurnedOffByItsExactWord) {
    EXPECT_TRUE(JobSettings{}.use_cache);
    for (const bool on : {true, false}) {
        JobSettings settings;
        settings.use_cache = !on;
        ASSERT_TRUE(parse_setting(Setting::UseCache, on ? "true" : "false", settings));
        EXPECT_EQ(settings.use_cache, on);
    }
    for (const std::string bad : {"1", "no", "False", ""}) {
        JobSettings settings;
        const auto parsed = parse_setting(Setting::UseCache, bad, settings);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().message, "是否使用下载缓存只能是 true 或 false: '" + bad + "'");
        EXPECT_TRUE(settings.use_cache);
    }
}

TEST(Settings, PictureSizesAreReadByTheirExactNames) {
    for (const PictureSize size : {PictureSize::Full, PictureSize::Display}) {
        JobSettings settings;
        settings.picture_size = size == PictureSize::Full ? PictureSize::Display : PictureSize::Full;
        ASSERT_TRUE(parse_setting(Setting::PictureSize, picture_size_name(size), settings));
        EXPECT_EQ(settings.picture_size, size);
    }
    EXPECT_STREQ(picture_size_name(PictureSize::Full), "full");
    EXPECT_STREQ(picture_size_name(PictureSize::Display), "display");
    for (const std::string bad : {"Display", "full ", "small", "2", ""}) {
        JobSettings settings;
        settings.picture_size = PictureSize::Display;
        const auto parsed = parse_setting(Setting::PictureSize, bad, settings);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().setting, Setting::PictureSize);
        EXPECT_EQ(parsed.error().message, "图片尺寸只能是 full 或 display: '" + bad + "'");
        EXPECT_EQ(settings.picture_size, PictureSize::Display);
    }
}

TEST(Settings, TextsByKeyKeepTheDefaultsOfWhatIsAbsent) {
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

    const auto refused = parse_settings({{"img_height", "50"}, {"placement", "cell"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().setting, Setting::Placement);
}

}  // namespace
