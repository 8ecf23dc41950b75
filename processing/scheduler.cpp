#include "processing/scheduler.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/platform.h"
#include "fetch/network.h"
#include "processing/commit.h"
#include "processing/image_cell.h"
#include "processing/shared_download.h"
#include "processing/unit.h"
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
    std::optional<FailureRow> skipped;    // a position skipped as it was read: listed at its commit
    // A position with an address has one unit; a cell whose addresses go side
    // by side (a strip) one per address, up to the limit.
    std::vector<Unit> units;
    bool strip = false;
    std::vector<std::string> left_over;  // a strip's addresses past the limit
    bool first_of_several = false;       // a cell of several addresses, its first one taken
    std::vector<std::future<PreparedUnit>> prepared;  // by unit, when workers prepare them
};

class Walker {
public:
    Walker(xlsx::Workbook& workbook, const AddressScan& scan, const RunState& run)
        : workbook_(workbook), scan_(scan), run_(run) {}

    bool next(Pending& out) {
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

private:
    void read_position(xlsx::Sheet& sheet, const AddressCell& found, Pending& out) {
        std::string address = found.address;
        const SeveralLinks several = found.several ? run_.several_links : SeveralLinks::Skip;
        {
            EventRecorder recorder;
            if (found.from_hyperlink) log::info("超链接值为" + address);
            const std::string coordinate = xlsx::column_letter(found.pos.col) + std::to_string(found.pos.row);
            if (found.several && several == SeveralLinks::Skip) {
                recorder.sheet_log("这个单元格含有多个图片链接，跳过处理: 工作表 [", "] 单元格 " + coordinate);
                recorder.progress("检测到单元格含有多个图片链接，跳过处理");
                out.skipped = FailureRow{sheet.title(), coordinate, address, FailureKind::Skipped,
                                         "检测到单元格含有多个图片链接，跳过处理"};
                address.clear();
            } else if (several == SeveralLinks::First) {
                log::info("单元格 " + coordinate + " 含有 " + std::to_string(found.pieces.size()) +
                          " 个图片链接，只取第一张");
                address = found.pieces.front();
            } else if (several == SeveralLinks::All) {
                log::info("单元格 " + coordinate + " 含有 " + std::to_string(found.pieces.size()) +
                          " 个图片链接，全部并排显示");
            }
            out.walk_events = recorder.take();
        }
        if (several == SeveralLinks::All) {
            out.strip = true;
            const std::size_t taken = std::min<std::size_t>(found.pieces.size(), MAX_GALLERY_PICTURES);
            for (std::size_t k = 0; k < taken; ++k)
                out.units.push_back(make_unit(sheet.title(), found, found.pieces[k], total_rows_, run_,
                                              static_cast<int>(k + 1), static_cast<int>(found.pieces.size())));
            out.left_over.assign(found.pieces.begin() + static_cast<std::ptrdiff_t>(taken), found.pieces.end());
            return;
        }
        if (address.empty() && !found.by_code) return;
        out.units.push_back(make_unit(sheet.title(), found, std::move(address), total_rows_, run_));
        // The first of several: its own piece, failing alone when it is no address.
        if (several == SeveralLinks::First) {
            out.first_of_several = true;
            Unit& unit = out.units.back();
            unit.piece_problem = piece_problem(unit.address);
            if (!unit.piece_problem.empty()) unit.name = Error{unit.piece_problem};
        }
    }

    xlsx::Workbook& workbook_;
    const AddressScan& scan_;
    const RunState& run_;
    std::size_t sheet_ = 0;
    bool started_ = false;
    std::uint32_t total_rows_ = 0;
    std::size_t at_ = 0;
};

// The walk's per-cell guard: the steps return their failures; what still
// escapes them (memory, say) fails this unit alone, as a cell failing as a
// whole. A unit that copies a shared download starts once the first one with
// its address is prepared; one that publishes ends it, whatever happened.
PreparedUnit prepare_guarded(const Unit& unit, const UnitSetup& setup, ImageFetcher& fetcher,
                             const LiveTarget* live) {
    if (unit.share.role == DownloadShare::Role::Copies) unit.share.record->wait();
    PreparedUnit prepared;
    EventRecorder recorder(live);
    try {
        prepared.outcome = prepare_unit(unit, setup, fetcher, recorder);
    } catch (const std::exception& e) {
        prepared.outcome = cell_failed(platform::exception_text(e));
    } catch (...) {
        prepared.outcome = cell_failed("未知错误");
    }
    if (unit.share.role == DownloadShare::Role::Publishes) unit.share.record->finish();
    prepared.events = recorder.take();
    return prepared;
}

// One pass's walk: reads ahead within a bounded window, hands the units to the
// workers, and commits everything strictly in walk order on this thread.
class Pass {
public:
    Pass(const WalkSetup& setup, xlsx::Workbook& workbook, const AddressScan& scan, RunState& run, int workers)
        : setup_(setup), workbook_(workbook), run_(run), stop_(setup.stop), walker_(workbook, scan, run),
          fetch_options_(setup.fetch_options),
          make_fetcher_(setup.make_fetcher ? setup.make_fetcher : FetcherMaker(make_network_fetcher)),
          // One worker: each unit is prepared when it is committed, as one sequence.
          window_limit_(workers > 1 ? static_cast<std::size_t>(workers) * 8 : 1) {
        stop_.unit_cut_short = false;
        stop_.walk_ended = false;
        stop_.drop_pending = false;
        units_.sheet_count = run.sheet_count;
        units_.img_height = run.img_height;
        units_.picture_size = run.picture_size;
        units_.originals_dir = run.downloaded_images_dir;
        units_.compressed_dir = run.compressed_dir;
        units_.run_dir = run.run_dir;
        units_.image_folder = run.image_folder;
        units_.stop = &stop_;
        units_.journal = run.journal;
        // Stopping ends the transfers in flight too, and waits before a retry.
        if (!fetch_options_.abort_flag) fetch_options_.abort_flag = stop_.cut_flag();
        if (!fetch_options_.wait) fetch_options_.wait = fetch::stoppable_waiter(fetch_options_.abort_flag);
        if (workers > 1) {
            // One loop drives every worker's transfers, reusing connections and DNS answers;
            // without it each worker keeps a connection of its own.
            if (!setup.make_fetcher) {
                Expected<std::shared_ptr<fetch::Network>> network = fetch::Network::create(fetch_options_.ca_file);
                if (network) network_ = std::move(*network);
            }
            pool_ = std::make_unique<WorkerPool>(workers, [this] { return make_fetcher_(fetch_options_, network_); });
        }
    }

    ~Pass() {
        // Queued units are dropped unprepared; the pool then waits for the ones running.
        stop_.drop_pending = true;
        pool_.reset();
        // A walk that ended early leaves no trace of the units prepared ahead of it.
        for (Pending& p : window_) {
            for (std::future<PreparedUnit>& prepared : p.prepared) {
                if (!prepared.valid()) continue;
                try {
                    discard_files(prepared.get().outcome);
                } catch (...) {
                }
            }
        }
    }

    int cells_done() const { return cells_done_; }

    Status run() {
        for (;;) {
            fill();
            if (window_.empty() || stop_.walk_ended) return {};
            if (Status done = commit_front(); !done) return done;
            if (stop_.walk_ended) return {};
        }
    }

private:
    // Reads ahead until the window is full, naming each unit and handing it
    // out. A unit whose file names an earlier one in the window could want
    // waits, unnamed, until that one is committed: its files are then in the folder.
    void fill() {
        while (window_.size() < window_limit_) {
            if (!waiting_) {
                Pending next;
                if (!walker_.next(next)) return;
                waiting_ = std::move(next);
            }
            Pending& p = *waiting_;
            const bool meets = std::any_of(window_.begin(), window_.end(), [&](const Pending& e) {
                for (const Unit& earlier : e.units)
                    for (const Unit& later : p.units)
                        if (names_may_meet(earlier, later)) return true;
                return false;
            });
            if (meets) return;
            for (Unit& unit : p.units) {
                name_unit(unit, units_);
                share(unit);
            }
            dispatch(p);
            window_.push_back(std::move(p));
            waiting_.reset();
        }
    }

    void end_cell() {
        // A cell that a stop cut short is not done: it keeps its address.
        if (stop_.unit_cut_short) return;
        ++cells_done_;
        setup_.events.cell_finished(cells_done_, setup_.cells_total);
    }

    // The first unit with an address publishes; a later one copies. A unit
    // that uses an earlier pass's download of its own takes no part, nor does
    // a row by code without an address or with a folder's file (only copied).
    void share(Unit& unit) {
        if (!setup_.share_downloads || unit.earlier_download || unit.address.empty()) return;
        if (unit.by_code && !unit.by_code->local_file.empty()) return;
        std::shared_ptr<SharedDownload>& first = shared_[unit.address];
        if (first) {
            unit.share = {DownloadShare::Role::Copies, first};
            return;
        }
        first = std::make_shared<SharedDownload>(unit.sheet_title, unit.cell.coordinate);
        unit.share = {DownloadShare::Role::Publishes, first};
    }

    void dispatch(Pending& p) {
        if (!pool_) return;
        for (const Unit& each : p.units) {
            auto promise = std::make_shared<std::promise<PreparedUnit>>();
            p.prepared.push_back(promise->get_future());
            pool_->post([this, unit = each, promise](ImageFetcher& fetcher) {
                if (stop_.drop_pending || stop_.cancel_requested() || stop_.finish_requested()) {
                    PreparedUnit dropped;
                    dropped.outcome.kind = UnitOutcome::Kind::Cancelled;
                    // Nothing will come of this unit: the ones copying from it take their steps themselves.
                    if (unit.share.role == DownloadShare::Role::Publishes) unit.share.record->finish();
                    promise->set_value(std::move(dropped));
                    return;
                }
                try {
                    promise->set_value(prepare_guarded(unit, units_, fetcher, nullptr));
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            });
        }
    }

    ImageFetcher& own_fetcher() {
        if (!fetcher_) fetcher_ = make_fetcher_(fetch_options_, nullptr);
        return *fetcher_;
    }

    Status commit_front() {
        // A walk that ends here leaves the item in the window, to be discarded.
        const Pending::Kind kind = window_.front().kind;
        if (kind != Pending::Kind::SheetEnd && stop_.cancel_requested()) {
            stop_.drop_pending = true;
            return Error{CANCELLED_TEXT};
        }
        // Stop-and-save: the walk ends before the next sheet or cell, or after one
        // that the stop cut short; the sheet under way still logs its end.
        if (kind != Pending::Kind::SheetEnd && (stop_.finish_requested() || stop_.unit_cut_short)) {
            stop_.drop_pending = true;
            stop_.walk_ended = true;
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
        if (p.skipped) run_.failures.push_back(std::move(*p.skipped));
        if (p.units.empty()) return {};
        // Without workers nothing runs ahead: the texts go out as they come.
        const LiveTarget live{setup_.events, sheet_state_.sheet_name};
        std::vector<PreparedUnit> prepared;
        bool cut_short = false;
        for (std::size_t i = 0; i < p.units.size(); ++i) {
            if (!p.strip) ++run_.total_cells;
            // A strip's texts are replayed in order at its commit, so they are held back even then.
            const bool held = p.strip || i < p.prepared.size();
            prepared.push_back(i < p.prepared.size() ? p.prepared[i].get()
                                                     : prepare_guarded(p.units[i], units_, own_fetcher(),
                                                                       held ? nullptr : &live));
            cut_short = cut_short || prepared.back().outcome.kind == UnitOutcome::Kind::Cancelled;
        }
        // Cut short by a stop: the cell keeps its address and is not done.
        if (cut_short) stop_.unit_cut_short = true;
        if (!p.strip) {
            apply(commit_unit(sheet, p.units.front(), std::move(prepared.front()), run_, sheet_state_, setup_.events),
                  run_);
        } else if (cut_short) {
            // A strip is placed whole or not at all.
            for (const PreparedUnit& each : prepared) discard_files(each.outcome);
        } else {
            run_.total_cells += static_cast<int>(p.units.size());
            commit_strip(sheet, p.units, std::move(prepared), p.left_over, run_, sheet_state_, setup_.events);
        }
        if (p.first_of_several && !cut_short) ++run_.gallery_cells;
        end_cell();
        return {};
    }

    const WalkSetup& setup_;
    xlsx::Workbook& workbook_;
    RunState& run_;
    RunStop& stop_;
    UnitSetup units_;
    Walker walker_;
    fetch::FetchOptions fetch_options_;
    const FetcherMaker make_fetcher_;
    const std::size_t window_limit_;
    std::deque<Pending> window_;
    std::optional<Pending> waiting_;  // read, but its names wait for an earlier unit's commit
    SheetState sheet_state_;
    std::unique_ptr<ImageFetcher> fetcher_;
    std::map<std::string, std::shared_ptr<SharedDownload>> shared_;  // by address, for the whole pass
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
    return WalkResult{pass.cells_done()};
}

}  // namespace norvelle::processing
