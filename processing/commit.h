#pragma once
// The second stage of a unit, on the job thread in walk order: its held-back
// texts and records, then for every outcome what it does to the sheet (row,
// column, picture, cell text), its reports (log, status record, journal) and
// what it adds to the pass's counts, which the walk applies.
#include <optional>
#include <string>
#include <vector>

#include "processing/failure_list.h"
#include "processing/image_cell.h"
#include "processing/job_events.h"
#include "processing/run_state.h"
#include "processing/unit.h"
#include "xlsx/workbook.h"

namespace norvelle::processing {

// What one committed unit adds to the pass's counts.
struct TallyChange {
    int placed = 0;
    int failed = 0;
    int cache_hits = 0;
    int not_found = 0;  // pictures by code: a row without a picture, among the failed
    std::optional<std::string> problem;  // for the run's closing list of problems
    std::optional<FailureRow> failure;   // for the failure list: a failed unit, or a skipped one (not counted)
};

void apply(const TallyChange& change, RunState& run);

// `run` holds the counts before this unit and the run's settings.
TallyChange commit_unit(xlsx::Sheet& sheet, const Unit& unit, PreparedUnit prepared, const RunState& run,
                        SheetState& sheet_state, JobEvents& events);

// A cell of several addresses: its units' pictures side by side in one strip,
// in order, each unit's counts applied to `run` as it is committed; the
// addresses past the limit (`left_over`) are noted and listed. The cell's text
// becomes the notes of the pieces without a picture, one per line, or empty.
void commit_strip(xlsx::Sheet& sheet, const std::vector<Unit>& units, std::vector<PreparedUnit> prepared,
                  const std::vector<std::string>& left_over, RunState& run, SheetState& sheet_state, JobEvents& events);

}  // namespace norvelle::processing
