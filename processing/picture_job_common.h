#pragma once
// What the picture export and the conversion share: loading the workbook and
// its pictures (of every sheet, or of one), the name column, their outcomes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/image_signatures.h"
#include "processing/export_job.h"
#include "xlsx/workbook.h"

namespace norvelle::processing {

struct LoadedPictures {
    xlsx::Workbook workbook;
    std::vector<std::size_t> sheets;              // the sheets taken, workbook order
    std::vector<xlsx::WorkbookPicture> pictures;  // theirs, as listed
};

// The workbook and its pictures, or the outcome the job ends with: a failure
// with the reason the workbook cannot be read, or a usage error when it has no
// sheet of that title (which then names the sheets it has).
struct LoadResult {
    std::optional<LoadedPictures> loaded;
    PictureJobOutcome outcome;
};
LoadResult load_pictures(const std::string& input_file, const std::string& sheet_title, JobEvents& events);

// The column of each sheet whose text names its row's pictures.
struct NameColumns {
    std::vector<std::optional<std::uint32_t>> by_sheet;  // by sheet index
    std::optional<std::uint32_t> column_of(std::size_t sheet) const {
        return sheet < by_sheet.size() ? by_sheet[sheet] : std::nullopt;
    }
};
// `spec` is a header text of row 1 (such as 货号; the match wins) or a column
// letter; none when empty. Else the usage error's outcome, naming the headers there are.
struct NameColumnsResult {
    std::optional<NameColumns> columns;
    PictureJobOutcome outcome;
};
NameColumnsResult resolve_name_columns(const xlsx::Workbook& workbook, const std::vector<std::size_t>& sheets,
                                           const std::string& spec);

// The format of a picture's bytes by the one signature table (what a workbook's part may
// hold, then what the sniffer knows), or null for a part that is no picture.
const image_signatures::ImageSignature* picture_format(std::string_view bytes);

// "{workbook}_{kind}_{stamp}": a picture job's run folder.
std::string picture_folder_name(const std::string& input_file, const std::string& kind, const std::string& stamp);

// "W×H" for the index; empty when a side is unknown (0).
std::string size_text(std::uint32_t w, std::uint32_t h);

PictureJobOutcome failed_outcome(const std::string& reason, const std::string& output_dir = {});
// The job's body with what it throws turned into a failed outcome: the jobs never throw.
PictureJobOutcome run_guarded(const std::function<PictureJobOutcome()>& body);
PictureJobOutcome usage_outcome(const std::string& chinese, const std::string& english);

}  // namespace norvelle::processing
