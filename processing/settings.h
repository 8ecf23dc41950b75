#pragma once
// The run's settings, typed, and the one reading of each from its text: the
// window's parameters, the command's options and a run folder's settings file
// all go through parse_setting.
#include <map>
#include <optional>
#include <string>

#include "common/expected.h"

namespace norvelle::processing {

inline constexpr int DEFAULT_IMG_HEIGHT = 100;
// The tallest picture a row can show: rows are 0.75 pt per pixel of picture
// height, and Excel's rows at most 409 pt.
inline constexpr int MAX_IMG_HEIGHT = 545;
// More workers than this only add threads waiting on one another.
inline constexpr int MAX_JOBS = 256;

// FloatingSized: floating, anchored to both corners of its place in the cell,
// so that it moves and sizes with its cell (sorting and filtering take it along).
enum class Placement { Floating, ExcelCell, WpsCell, FloatingSized };

// Whether a placement holds one picture per cell as the cell's value.
inline bool in_cell(Placement placement) { return placement == Placement::ExcelCell || placement == Placement::WpsCell; }

// A cell whose text holds two or more addresses: skipped (as ever), its first
// address only, or all of them side by side (floating placements only).
enum class SeveralLinks { Skip, First, All };

// The most pictures one cell's strip takes; the addresses after it are noted in the cell.
inline constexpr int MAX_GALLERY_PICTURES = 20;

// Full: every picture as large as the MAX_WIDTH x MAX_HEIGHT rule lets it be.
// Display: twice its displayed height (sharp on a 200 % screen), never enlarged;
// it is placed at the same size either way, only with fewer pixels.
enum class PictureSize { Full, Display };

// Where a row's pictures come from: the addresses in the cells (as ever), or,
// by the product code of each row, a folder of pictures or an address pattern.
enum class ImageSource { Cells, Folder, Template };

struct JobSettings {
    int img_height = DEFAULT_IMG_HEIGHT;
    int jobs = 0;  // workers; 0: the number of cores
    Placement placement = Placement::Floating;
    PictureSize picture_size = PictureSize::Full;
    SeveralLinks several_links = SeveralLinks::Skip;
    // The per-user download cache across runs; it changes no result, only what is sent again.
    bool use_cache = true;
    ImageSource image_source = ImageSource::Cells;
    std::string image_folder;   // Folder: the pictures, named by code
    std::string url_template;   // Template: "https://img.example.com/sku/{货号}.jpg"
    // Folder or Template: each a header text of row 1 or a column letter.
    std::string code_column;
    std::string target_column;  // empty: a new column 图片 right of the used range
};

enum class Setting {
    ImgHeight, Jobs, Placement, PictureSize, UseCache,
    ImageSource, ImageFolder, UrlTemplate, CodeColumn, TargetColumn, SeveralLinks,
};

// The setting's key among the window's parameters and in a run folder's
// settings file: "img_height", "jobs", "placement", "picture_size", "use_cache",
// "image_source", "image_folder", "url_template", "code_column", "target_column",
// "several_links".
const char* setting_key(Setting setting);

struct SettingError {
    Setting setting;
    bool above_limit = false;  // a number past its bound (more than MAX_JOBS workers)
    std::string message;       // in the job's words: "图片高度不是十进制整数: 'abc'"
};

// Reads one setting's text into `settings`, or says why it is refused.
Expected<void, SettingError> parse_setting(Setting setting, const std::string& text, JobSettings& settings);

// The settings from texts by key; a setting without a text keeps its default,
// keys that name no setting are left alone.
Expected<JobSettings, SettingError> parse_settings(const std::map<std::string, std::string>& texts);

// The picture height: a decimal whole number, DEFAULT_IMG_HEIGHT when absent.
Expected<int> parse_img_height(const std::optional<std::string>& text);

// The placement by its command-line and parameter name: "floating",
// "excel-cell" or "wps-cell"; none for anything else.
std::optional<Placement> parse_placement(const std::string& text);
const char* placement_name(Placement placement);

// The picture size by its command-line and parameter name: "full" or
// "display"; none for anything else.
std::optional<PictureSize> parse_picture_size(const std::string& text);
const char* picture_size_name(PictureSize size);

// By its command-line and parameter name: "skip", "first" or "all".
std::optional<SeveralLinks> parse_several_links(const std::string& text);
const char* several_links_name(SeveralLinks value);

// Whether the placement and the handling of several addresses fit together:
// an in-cell placement holds one picture per cell, so not a whole gallery.
Status check_several_links(const JobSettings& settings);

// The source by its parameter name: "cells", "folder" or "template".
std::optional<ImageSource> parse_image_source(const std::string& text);
const char* image_source_name(ImageSource source);

// Whether the source settings fit together: a folder or a pattern needs a code
// column (and its own folder or pattern); the code and target columns mean
// nothing without one. The message says what is missing.
Status check_image_source(const JobSettings& settings);

// How many cells are prepared at once: `jobs`, or the number of cores for 0.
int worker_count(const JobSettings& settings);

}  // namespace norvelle::processing
