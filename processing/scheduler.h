#pragma once
// The walk of one pass: reads the address cells ahead within a bounded window,
// hands their units to the workers to prepare, and commits each strictly in
// walk order on the calling thread, so the number of workers changes no result.
#include <string>

#include "common/expected.h"
#include "fetch/fetch.h"
#include "processing/address_scan.h"
#include "processing/image_fetcher.h"
#include "processing/job_events.h"
#include "processing/run_state.h"
#include "processing/run_stop.h"
#include "xlsx/workbook.h"

namespace norvelle::processing {

// What the walk takes from its job.
struct WalkSetup {
    JobEvents& events;
    fetch::FetchOptions fetch_options;
    RunStop& stop;
    int cells_total = 0;  // for cell_finished
    // One download per address: a later unit with an address is prepared
    // from the first one's probe, download and compression.
    bool share_downloads = true;
    // Where each thread's fetcher comes from; empty: the network.
    FetcherMaker make_fetcher;
};

// Whether the walk ended early is in the setup's RunStop.
struct WalkResult {
    int cells_done = 0;
};

// Walks every sheet of the scan with `threads` preparing units (1: each unit is
// prepared at its commit). A failure outside the per-cell guard ends it.
Expected<WalkResult> walk_cells(const WalkSetup& setup, xlsx::Workbook& workbook, const AddressScan& scan,
                                RunState& run, int threads);

}  // namespace norvelle::processing
