#include "processing/scheduler.h"

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "fetch/network.h"
#include "processing/image_cell.h"
#include "processing/worker_pool.h"

namespace norvelle::processing {
namespace {

// Everything the walk meets, in walk order, one item at a time: a sheet's
// start and end, and each position that logs something or yields one address.
// The records and texts a position makes while it is read are held back, so
// reading ahead changes nothing in the log.
struct Pending {
    enum class Kind { SheetStart, Position, SheetEnd };
    Kind kind = Kind::Position;
    std::size_t sheet = 0;
    std::vector<CellEvent> walk_events;
    bool has_cell = false;
    CellTask task;
    std::string conflict_key;  // the lower-cased cell reference
    std::future<PreparedCell> prepared;  // when a worker prepares it
};

class Walker {
public:
    Walker(xlsx::Workbook& workbook, const AddressScan& scan, const RunState& run, const std::atomic<bool>* stop)
        : workbook_(workbook), scan_(scan), run_(run), stop_(stop) {}

    bool next(Pending& out) {
        for (;;) {
            if (sheet_ >= workbook_.sheet_count()) return false;
            xlsx::Sheet& sheet = workbook_.sheet(sheet_);
            out = Pending{};
            out.sheet = sheet_;
            if (!started_) {
                started_ = true;
                total_rows_ = sheet.max_row();
                // The walk visits A1 onwards in row/column order, stepping from one
                // address cell to the next; a sheet without any is announced and closed.
                at_ = 0;
                out.kind = Pending::Kind::SheetStart;
                return true;
            }
            if (at_ == scan_[sheet_].size()) {
                started_ = false;
                ++sheet_;
                out.kind = Pending::Kind::SheetEnd;
                return true;
            }
            read_position(sheet, scan_[sheet_][at_++], out);
            return true;
        }
    }

private:
    void read_position(xlsx::Sheet& sheet, const AddressCell& found, Pending& out) {
        const xlsx::CellPos pos = found.pos;
        std::string address = found.address;
        {
            EventRecorder recorder;
            if (found.from_hyperlink) log::info("超链接值为" + address);
            if (found.several) {
                log::info("这个单元格含有多个图片链接，跳过处理");
                recorder.progress("检测到单元格含有多个图片链接，跳过处理");
                address.clear();
            }
            out.walk_events = recorder.take();
        }
        if (address.empty() && !found.by_code) return;
        out.has_cell = true;
        CellTask& task = out.task;
        task.cell.row = pos.row;
        task.cell.col = pos.col;
        task.cell.column_letter = xlsx::column_letter(pos.col);
        task.cell.coordinate = task.cell.column_letter + std::to_string(pos.row);
        task.address = std::move(address);
        task.sheet_title = sheet.title();
        task.total_rows = total_rows_;
        task.sheet_count = run_.sheet_count;
        task.img_height = run_.img_height;
        task.picture_size = run_.picture_size;
        task.downloaded_images_dir = run_.downloaded_images_dir;
        task.compressed_dir = run_.compressed_dir;
        task.stop = stop_;
        task.by_code = found.by_code;
        task.image_folder = run_.image_folder;
        set_earlier_download(task, run_);
    }

    xlsx::Workbook& workbook_;
    const AddressScan& scan_;
    const RunState& run_;
    const std::atomic<bool>* stop_;
    std::size_t sheet_ = 0;
    bool started_ = false;
    std::uint32_t total_rows_ = 0;
    std::size_t at_ = 0;
};

bool names_may_meet(const std::string& a, const std::string& b) {
    // Every file a cell writes begins with its cell reference, so two cells can
    // only ever want one name when one reference begins the other.
    const std::size_t n = std::min(a.size(), b.size());
    return a.compare(0, n, b, 0, n) == 0;
}

// One pass's walk: reads ahead within a bounded window, hands the cells to the
// workers, and commits everything strictly in walk order on this thread.
class Pass {
public:
    Pass(const WalkSetup& setup, xlsx::Workbook& workbook, const AddressScan& scan, RunState& run, int workers)
        : setup_(setup), workbook_(workbook), run_(run),
          walker_(workbook, scan, run, setup.finish_early ? setup.finish_early : setup.stop),
          fetch_options_(setup.fetch_options),
          // One worker: each cell is prepared when it is committed, as one sequence.
          window_limit_(workers > 1 ? static_cast<std::size_t>(workers) * 8 : 1) {
        // Stopping ends the transfers in flight too: the window raises the
        // finish-early flag with the stop flag, so that one serves both ways.
        if (!fetch_options_.abort_flag) fetch_options_.abort_flag = setup.finish_early ? setup.finish_early : setup.stop;
        // Waits before a retry end as soon as the run is being stopped.
        if (!fetch_options_.wait) fetch_options_.wait = fetch::stoppable_waiter(fetch_options_.abort_flag);
        if (workers > 1 && !setup.cell_handler) {
            // One loop drives every worker's transfers, reusing connections and DNS answers;
            // without it each worker keeps a connection of its own.
            Expected<std::shared_ptr<fetch::Network>> network = fetch::Network::create(fetch_options_.ca_file);
            if (network) network_ = std::move(*network);
            pool_ = std::make_unique<WorkerPool>(workers, fetch_options_, network_);
        }
    }

    ~Pass() {
        // Queued cells are dropped unprepared; the pool then waits for the ones running.
        cancel_ = true;
        pool_.reset();
        // A walk that ended early leaves no trace of the cells prepared ahead of it.
        for (Pending& p : window_) {
            if (!p.prepared.valid()) continue;
            try {
                discard_files(p.prepared.get().outcome);
            } catch (...) {
            }
        }
    }

    bool finished_early() const { return finished_early_; }
    int cells_done() const { return cells_done_; }

    Status run() {
        for (;;) {
            while (window_.size() < window_limit_) {
                Pending next;
                if (!walker_.next(next)) break;
                if (next.has_cell && !setup_.cell_handler) {
                    if (Status named = name(next); !named) return named;
                    if (ended_) return {};
                    share(next);
                    dispatch(next);
                }
                window_.push_back(std::move(next));
            }
            if (window_.empty() || ended_) return {};
            if (Status done = commit_front(); !done) return done;
            if (ended_) return {};
        }
    }

private:
    bool stop_requested() const { return setup_.stop && setup_.stop->load(); }
    bool finish_early_requested() const { return setup_.finish_early && setup_.finish_early->load(); }

    void end_cell() {
        // A cell that a stop cut short is not done: it keeps its address.
        if (run_.cell_interrupted) return;
        ++cells_done_;
        setup_.events.cell_finished(cells_done_, setup_.cells_total);
    }

    // The download name, decided in walk order: a cell whose name an earlier cell
    // still in the window could take waits until that one is committed.
    Status name(Pending& p) {
        Status done;
        const Status named = name_task(p.task, [&](const DownloadName& name) {
            p.conflict_key = text::to_lower_ascii(name.cell_reference);
            auto meets = [&p](const Pending& earlier) {
                return earlier.has_cell && !earlier.conflict_key.empty() &&
                       names_may_meet(earlier.conflict_key, p.conflict_key);
            };
            while (done && !ended_ && std::any_of(window_.begin(), window_.end(), meets)) done = commit_front();
            return done && !ended_;
        });
        if (!named) p.task.name_error = named.error().message;
        return done;
    }

    // The first cell with an address leads; a later one is prepared from it. A
    // cell that uses an earlier pass's download of its own takes no part.
    void share(Pending& p) {
        // A row by code without an address has nothing to share; a folder's file is only copied.
        if (!setup_.share_downloads || p.task.earlier_download || p.task.address.empty()) return;
        if (p.task.by_code && !p.task.by_code->local_file.empty()) return;
        std::shared_ptr<SharedDownload>& first = shared_[p.task.address];
        if (first) {
            p.task.follows = first;
            return;
        }
        first = std::make_shared<SharedDownload>(p.task.sheet_title, p.task.cell.coordinate);
        p.task.leads = first;
    }

    void dispatch(Pending& p) {
        if (!pool_) return;
        auto promise = std::make_shared<std::promise<PreparedCell>>();
        p.prepared = promise->get_future();
        pool_->post([this, task = p.task, promise](fetch::Fetcher& fetcher) {
            if (cancel_ || stop_requested() || finish_early_requested()) {
                PreparedCell cancelled;
                cancelled.outcome.kind = CellOutcome::Kind::Cancelled;
                // Nothing will come of this cell: the ones led by it take their steps themselves.
                if (task.leads) task.leads->finish();
                promise->set_value(std::move(cancelled));
                return;
            }
            try {
                promise->set_value(prepare_cell(task, fetcher));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
    }

    fetch::Fetcher& own_fetcher() {
        if (!fetcher_) fetcher_ = std::make_unique<fetch::Fetcher>(fetch_options_);
        return *fetcher_;
    }

    Status commit_front() {
        // A walk that ends here leaves the item in the window, to be discarded.
        const Pending::Kind kind = window_.front().kind;
        if (kind != Pending::Kind::SheetEnd && stop_requested()) {
            cancel_ = true;
            return Error{CANCELLED_TEXT};
        }
        // Stop-and-save: the walk ends before the next sheet or cell, or after one
        // that the stop cut short; the sheet under way still logs its end.
        if (kind != Pending::Kind::SheetEnd && (finish_early_requested() || run_.cell_interrupted)) {
            cancel_ = true;
            ended_ = true;
            finished_early_ = true;
            if (sheet_open_) log::info("完成处理工作表: " + sheet_state_.sheet_name);
            return {};
        }
        Pending p = std::move(window_.front());
        window_.pop_front();
        xlsx::Sheet& sheet = workbook_.sheet(p.sheet);
        switch (p.kind) {
        case Pending::Kind::SheetStart:
            setup_.events.progress("\n开始处理工作表: " + sheet.title());
            sheet_state_ = SheetState{};
            sheet_state_.sheet_name = sheet.title();
            sheet_state_.total_rows = sheet.max_row();
            sheet_open_ = true;
            return {};
        case Pending::Kind::SheetEnd:
            log::info("完成处理工作表: " + sheet_state_.sheet_name);
            sheet_open_ = false;
            return {};
        case Pending::Kind::Position:
            break;
        }
        replay(p.walk_events, sheet_state_.sheet_name, setup_.events);
        if (!p.has_cell) return {};
        ++run_.total_cells;
        const CellTask& task = p.task;
        Status committed;
        if (setup_.cell_handler) {
            committed = handle(sheet, task);
        } else {
            // Without workers nothing runs ahead: the texts go out as they come.
            const LiveTarget live{setup_.events, sheet_state_.sheet_name};
            PreparedCell prepared = p.prepared.valid() ? p.prepared.get() : prepare_cell(task, own_fetcher(), &live);
            // Cut short by a stop: the cell keeps its address and is not done.
            if (prepared.outcome.kind == CellOutcome::Kind::Cancelled) run_.cell_interrupted = true;
            committed = commit_cell(sheet, task, std::move(prepared), run_, sheet_state_, setup_.events);
        }
        if (!committed) {
            if (Status noted = commit_cell_failure(sheet, task, committed.error().message, run_, sheet_state_, setup_.events);
                !noted)
                return noted;
        }
        end_cell();
        return {};
    }

    // The test seam's steps, whose exceptions stand for a cell failing as a whole.
    Status handle(xlsx::Sheet& sheet, const CellTask& task) {
        try {
            setup_.cell_handler(sheet, task.cell, task.address, run_, sheet_state_, setup_.events);
            return {};
        } catch (const std::exception& e) {
            return Error{platform::exception_text(e)};
        } catch (...) {
            return Error{"未知错误"};
        }
    }

    const WalkSetup& setup_;
    xlsx::Workbook& workbook_;
    RunState& run_;
    Walker walker_;
    fetch::FetchOptions fetch_options_;
    const std::size_t window_limit_;
    std::deque<Pending> window_;
    SheetState sheet_state_;
    std::unique_ptr<fetch::Fetcher> fetcher_;
    std::map<std::string, std::shared_ptr<SharedDownload>> shared_;  // by address, for the whole pass
    std::atomic<bool> cancel_{false};
    bool ended_ = false;       // finished early: nothing more is committed
    bool finished_early_ = false;
    int cells_done_ = 0;
    bool sheet_open_ = false;  // a sheet has started and not yet ended
    std::shared_ptr<fetch::Network> network_;  // outlives the pool's fetchers
    std::unique_ptr<WorkerPool> pool_;
};

}  // namespace

Expected<WalkResult> walk_cells(const WalkSetup& setup, xlsx::Workbook& workbook, const AddressScan& scan,
                                RunState& run, int threads) {
    Pass pass(setup, workbook, scan, run, threads);
    if (Status walked = pass.run(); !walked) return walked.error();
    return WalkResult{pass.cells_done(), pass.finished_early()};
}

}  // namespace norvelle::processing
