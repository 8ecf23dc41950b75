/*
 * Turns setting texts into a typed JobSettings, and enum values back into their names. Constant
 * tables pair each value with its text and both directions scan the same table, so a name that can
 * be written can also be read. parse_settings hands every text it finds to parse_setting, which
 * validates first and writes a single field last. Rules that span several fields are not applied
 * there: check_several_links and check_image_source judge the filled settings in calls of their
 * own.
 */
#include "processing/settings.h"

#include "processing/url_template.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

namespace norvelle::processing {
namespace {

// Row order is the order parse_settings reads in, so with several bad texts the error returned is
// that of the earliest row. A setting left out of this table would never be read from the texts,
// and setting_key would give "" for it.
constexpr std::pair<Setting, const char*> SETTING_KEYS[] = {
    {Setting::ImgHeight, "img_height"}, {Setting::Jobs, "jobs"}, {Setting::Placement, "placement"},
    {Setting::PictureSize, "picture_size"},
    {Setting::UseCache, "use_cache"}, {Setting::ImageSource, "image_source"},
    {Setting::ImageFolder, "image_folder"}, {Setting::UrlTemplate, "url_template"},
    {Setting::CodeColumn, "code_column"}, {Setting::TargetColumn, "target_column"},
    {Setting::SeveralLinks, "several_links"}};

constexpr std::pair<SeveralLinks, const char*> SEVERAL_LINKS_NAMES[] = {
    {SeveralLinks::Skip, "skip"}, {SeveralLinks::First, "first"}, {SeveralLinks::All, "all"}};

constexpr std::pair<ImageSource, const char*> IMAGE_SOURCE_NAMES[] = {
    {ImageSource::Cells, "cells"}, {ImageSource::Folder, "folder"}, {ImageSource::Template, "template"}};

// parse_setting spells these names out again in its error message, so a new row here needs that
// text changed as well.
constexpr std::pair<Placement, const char*> PLACEMENT_NAMES[] = {
    {Placement::Floating, "floating"}, {Placement::ExcelCell, "excel-cell"}, {Placement::WpsCell, "wps-cell"},
    {Placement::FloatingSized, "floating-sized"}};

constexpr std::pair<PictureSize, const char*> PICTURE_SIZE_NAMES[] = {{PictureSize::Full, "full"},
                                                                      {PictureSize::Display, "display"}};

// A positive decimal whole number that fits an int; `what` names it in the message.
Expected<int> parse_positive(const std::string& s, const std::string& what) {
    // One sign may come first, then ASCII digits only: "+5" gives 5 and "007" gives 7, while " 5"
    // is refused because blanks are not skipped.
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Catches the empty text and a lone sign, which the loop below would otherwise pass through as
    // zero.
    if (i == s.size()) return Error{what + "不是十进制整数: '" + s + "'"};
    long long value = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return Error{what + "不是十进制整数: '" + s + "'"};
        value = value * 10 + (s[i] - '0');
        // Testing after every digit keeps the accumulator from overflowing, however long the text
        // is. With a 32-bit int, "2147483647" passes and "2147483648" stops at its last digit.
        if (value > std::numeric_limits<int>::max()) return Error{what + "超出范围: '" + s + "'"};
    }
    // The sign is judged only after the digits, so "-5" and "0" are told they must be positive,
    // whereas "abc" was already refused as no number.
    if (negative || value == 0) return Error{what + "必须是正整数: '" + s + "'"};
    return static_cast<int>(value);
}

}  // namespace

const char* setting_key(Setting setting) {
    for (const auto& [s, key] : SETTING_KEYS)
        if (s == setting) return key;
    return "";
}

// Only an absent text gets the default; a text that is present but empty goes on to parse_positive
// and is an error.
Expected<int> parse_img_height(const std::optional<std::string>& text) {
    if (!text) return DEFAULT_IMG_HEIGHT;
    // A picture needs a height: zero or less would give an empty or inverted anchor.
    return parse_positive(*text, "图片高度");
}

// The match is exact and case-sensitive, so "Floating" gives none. The caller words the refusal.
std::optional<Placement> parse_placement(const std::string& text) {
    for (const auto& [placement, name] : PLACEMENT_NAMES)
        if (text == name) return placement;
    return std::nullopt;
}

const char* placement_name(Placement placement) {
    for (const auto& [p, name] : PLACEMENT_NAMES)
        if (p == placement) return name;
    // Reached only by a value without a row in the table; the name is that of the default in
    // JobSettings.
    return "floating";
}

std::optional<PictureSize> parse_picture_size(const std::string& text) {
    for (const auto& [size, name] : PICTURE_SIZE_NAMES)
        if (text == name) return size;
    return std::nullopt;
}

const char* picture_size_name(PictureSize size) {
    for (const auto& [s, name] : PICTURE_SIZE_NAMES)
        if (s == size) return name;
    return "full";
}

std::optional<SeveralLinks> parse_several_links(const std::string& text) {
    for (const auto& [value, name] : SEVERAL_LINKS_NAMES)
        if (text == name) return value;
    return std::nullopt;
}

const char* several_links_name(SeveralLinks value) {
    for (const auto& [v, name] : SEVERAL_LINKS_NAMES)
        if (v == value) return name;
    return "skip";
}

// Looks at two fields together, so it belongs after both have been read; parse_setting accepts
// either one whatever the other holds.
Status check_several_links(const JobSettings& s) {
    if (s.several_links == SeveralLinks::All && in_cell(s.placement))
        return Error{"嵌入单元格的图片每个单元格只能放一张，“全部并排显示”只能用于浮动图片"};
    return {};
}

std::optional<ImageSource> parse_image_source(const std::string& text) {
    for (const auto& [source, name] : IMAGE_SOURCE_NAMES)
        if (text == name) return source;
    return std::nullopt;
}

const char* image_source_name(ImageSource source) {
    for (const auto& [s, name] : IMAGE_SOURCE_NAMES)
        if (s == source) return name;
    return "cells";
}

Status check_image_source(const JobSettings& s) {
    if (s.image_source == ImageSource::Cells) {
        // Only the two columns are refused for this source; a folder or template text that is
        // still set does not matter here.
        if (!s.code_column.empty() || !s.target_column.empty())
            return Error{"货号列和图片列只用于本地文件夹或链接模板"};
        return {};
    }
    // Both remaining sources need the code column, so its absence is reported before a missing
    // folder or template. An empty target_column is no error, since it stands for a new column.
    if (s.code_column.empty()) return Error{"按货号插入图片时需要指定货号列"};
    if (s.image_source == ImageSource::Folder && s.image_folder.empty()) return Error{"没有选择图片文件夹"};
    if (s.image_source == ImageSource::Template) {
        if (s.url_template.empty()) return Error{"没有填写链接模板"};
        // Parsed again because a JobSettings can also be filled without parse_setting. Only the
        // verdict is used; the parsed template is dropped.
        if (Expected<UrlTemplate> parsed = UrlTemplate::parse(s.url_template); !parsed) return parsed.error();
    }
    return {};
}

// Each case reads into a local and returns on failure before it assigns, so a refused text leaves
// `settings` as it was.
Expected<void, SettingError> parse_setting(Setting setting, const std::string& text, JobSettings& settings) {
    switch (setting) {
    case Setting::ImgHeight: {
        // The string becomes an optional that holds a value, so the default for an absent height
        // never applies here.
        const Expected<int> height = parse_img_height(text);
        if (!height) return SettingError{setting, false, height.error().message};
        settings.img_height = *height;
        return {};
    }
    case Setting::Jobs: {
        const Expected<int> jobs = parse_positive(text, "同时处理的图片数");
        if (!jobs) return SettingError{setting, false, jobs.error().message};
        // The one refusal that sets above_limit, which lets a caller tell it from an unreadable
        // number: 256 passes, 257 does not. The 0 that stands for the number of cores cannot be
        // asked for by text, as parse_positive refuses it.
        if (*jobs > MAX_JOBS)
            return SettingError{setting, true, "同时处理的图片数不能大于 " + std::to_string(MAX_JOBS) + ": '" + text + "'"};
        settings.jobs = *jobs;
        return {};
    }
    case Setting::Placement: {
        const std::optional<Placement> placement = parse_placement(text);
        if (!placement)
            return SettingError{setting, false, "图片放置方式只能是 floating、excel-cell、wps-cell 或 floating-sized: '" + text + "'"};
        settings.placement = *placement;
        return {};
    }
    case Setting::PictureSize: {
        const std::optional<PictureSize> size = parse_picture_size(text);
        if (!size) return SettingError{setting, false, "图片尺寸只能是 full 或 display: '" + text + "'"};
        settings.picture_size = *size;
        return {};
    }
    case Setting::SeveralLinks: {
        const std::optional<SeveralLinks> value = parse_several_links(text);
        if (!value) return SettingError{setting, false, "多个链接的处理方式只能是 skip、first 或 all: '" + text + "'"};
        settings.several_links = *value;
        return {};
    }
    case Setting::UseCache:
        if (text != "true" && text != "false")
            return SettingError{setting, false, "是否使用下载缓存只能是 true 或 false: '" + text + "'"};
        // The test above leaves just the two exact words, so whatever is not "true" is "false"
        // here.
        settings.use_cache = text == "true";
        return {};
    case Setting::ImageSource: {
        const std::optional<ImageSource> source = parse_image_source(text);
        if (!source) return SettingError{setting, false, "图片来源只能是 cells、folder 或 template: '" + text + "'"};
        settings.image_source = *source;
        return {};
    }
    case Setting::ImageFolder:
    case Setting::UrlTemplate:
    case Setting::CodeColumn:
    case Setting::TargetColumn: {
        // Columns are named by their header text, which may carry blanks at its ends.
        const std::string value = setting == Setting::ImageFolder ? text : trimmed_value(text);
        // An empty target column is a valid choice, a new column; the other three have no meaning
        // when empty.
        if (value.empty() && setting != Setting::TargetColumn) {
            const char* what = setting == Setting::ImageFolder ? "图片文件夹" : setting == Setting::UrlTemplate ? "链接模板" : "货号列";
            return SettingError{setting, false, std::string(what) + "不能为空"};
        }
        // The reference only picks the destination. Nothing is written through it until the
        // template below has been parsed.
        std::string& field = setting == Setting::ImageFolder ? settings.image_folder
                           : setting == Setting::UrlTemplate ? settings.url_template
                           : setting == Setting::CodeColumn  ? settings.code_column
                                                             : settings.target_column;
        if (setting == Setting::UrlTemplate) {
            if (Expected<UrlTemplate> parsed = UrlTemplate::parse(value); !parsed)
                return SettingError{setting, false, parsed.error().message};
        }
        field = value;
        return {};
    }
    }
    // Every enumerator returns inside the switch. There is no default label, so a compiler that
    // checks enum switches can point out a setting added without a case.
    return {};
}

// Walks the table rather than the map, which is why unknown keys go unnoticed. The first refusal
// returns at once and drops whatever was read before it.
Expected<JobSettings, SettingError> parse_settings(const std::map<std::string, std::string>& texts) {
    JobSettings settings;
    for (const auto& [setting, key] : SETTING_KEYS) {
        const auto found = texts.find(key);
        if (found == texts.end()) continue;
        if (auto parsed = parse_setting(setting, found->second, settings); !parsed) return parsed.error();
    }
    return settings;
}

int worker_count(const JobSettings& settings) {
    if (settings.jobs > 0) return settings.jobs;
    // hardware_concurrency may return 0 when the count is unknown; the maximum with 1 keeps at
    // least one worker.
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace norvelle::processing
