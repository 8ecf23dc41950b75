#pragma once
// The walk of one pass: reads the address cells ahead within a bounded window,
// hands them to the workers to prepare, and commits each strictly in walk
// order on the calling thread, so the number of workers changes no result.
#include <atomic>
#include <functional>
#include <string>

#include "common/expected.h"
#include "fetch/fetch.h"
#include "processing/address_scan.h"
#include "processing/job_events.h"
#include "processing/run_state.h"
#include "xlsx/workbook.h"

namespace norvelle::processing {

// How a pass ends when the stop flag is raised.
inline constexpr const char* CANCELLED_TEXT = "任务已取消";

// Test seam: per-cell steps that run whole at the cell's commit, one cell at a
// time, in place of prepare and commit. One that throws has its cell fail as a
// whole, so it counts nothing itself before it throws.
using CellHandler = std::function<void(xlsx::Sheet& sheet, const CellContext& cell, const std::string& address,
                                       RunState& run, SheetState& sheet_state, JobEvents& events)>;

// What the walk takes from its job.
struct WalkSetup {
    JobEvents& events;
    fetch::FetchOptions fetch_options;
    const std::atomic<bool>* stop = nullptr;          // the pass ends with CANCELLED_TEXT
    const std::atomic<bool>* finish_early = nullptr;  // the walk ends, the cells so far stay
    CellHandler cell_handler;                         // empty: prepare and commit
    int cells_total = 0;                              // for cell_finished
    // One download per address: a later cell with an address is prepared
    // from the first one's probe, download and compression.
    bool share_downloads = true;
};

struct WalkResult {
    int cells_done = 0;
    bool finished_early = false;
};

// Walks every sheet of the scan with `threads` preparing cells (1: each cell is
// prepared at its commit). A failure outside the per-cell guard ends it.
Expected<WalkResult> walk_cells(const WalkSetup& setup, xlsx::Workbook& workbook, const AddressScan& scan,
                                RunState& run, int threads);

}  // namespace norvelle::processing
