#include "processing/job.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <thread>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "imaging/imaging.h"
#include "fetch/network.h"
#include "processing/worker_pool.h"

namespace norvelle::processing {
namespace {

constexpr const char* STAMP_PATTERN = "%Y%m%d_%H%M%S";
constexpr const char* CANCELLED = "任务已取消";
// Seven camera photos of 12 megapixels being compressed at once: each holds
// its encoder's coefficients (optimised Huffman tables need them all), so the
// bound keeps the peak near 320 MB at any width (eight let a long run pass
// 360 MB now and then) while enough run to keep most cores busy.
constexpr long long MAX_PIXELS_IN_FLIGHT = 84'000'000;

// Exact and case-sensitive; nothing is trimmed.
bool has_web_prefix(const std::string& text) {
    return text::starts_with(text, "http://") || text::starts_with(text, "https://");
}

using platform::join_path;

std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// Creates `path` as a folder unless one is there; a file in its place is a failure.
Status ensure_folder(const std::string& path) {
    const auto native = platform::to_path(path);
    std::error_code ec;
    if (std::filesystem::is_directory(native, ec)) return {};
    std::filesystem::create_directories(native, ec);
    if (ec) return Error{"无法创建文件夹 " + path + ": " + platform::error_text(ec)};
    if (!std::filesystem::is_directory(native, ec)) return Error{"无法创建文件夹 " + path + ": 该位置已有同名文件"};
    return {};
}

}  // namespace

int worker_count(const JobSettings& settings) {
    if (settings.jobs > 0) return settings.jobs;
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Expected<int> parse_img_height(const std::optional<std::string>& text) {
    if (!text) return DEFAULT_IMG_HEIGHT;
    const std::string& s = *text;
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return Error{"图片高度不是十进制整数: '" + s + "'"};
    long long value = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return Error{"图片高度不是十进制整数: '" + s + "'"};
        value = value * 10 + (s[i] - '0');
        if (value > std::numeric_limits<int>::max()) return Error{"图片高度超出范围: '" + s + "'"};
    }
    // A picture needs a height: zero or less would give an empty or inverted anchor.
    if (negative || value == 0) return Error{"图片高度必须是正整数: '" + s + "'"};
    return static_cast<int>(value);
}

int count_address_prefixes(const std::string& text) {
    int count = 0;
    std::size_t i = 0;
    while ((i = text.find("http", i)) != std::string::npos) {
        std::size_t after = i + 4;
        if (after < text.size() && text[after] == 's') ++after;
        if (text.compare(after, 3, "://") == 0) {
            ++count;
            i = after + 3;
        } else {
            i += 4;
        }
    }
    return count;
}

namespace {
constexpr std::pair<Placement, const char*> PLACEMENT_NAMES[] = {
    {Placement::Floating, "floating"}, {Placement::ExcelCell, "excel-cell"}, {Placement::WpsCell, "wps-cell"}};
}  // namespace

std::optional<Placement> parse_placement(const std::string& text) {
    for (const auto& [placement, name] : PLACEMENT_NAMES)
        if (text == name) return placement;
    return std::nullopt;
}

const char* placement_name(Placement placement) {
    for (const auto& [p, name] : PLACEMENT_NAMES)
        if (p == placement) return name;
    return "floating";
}

namespace {

// The address and whether it came from the hyperlink; `value` is the cell's value.
std::pair<std::string, bool> find_cell_address(const xlsx::Sheet& sheet, const xlsx::CellPos& pos,
                                               const xlsx::CellValue& value) {
    // A picture placed in its cell by an earlier run keeps the hyperlink it came from.
    if (sheet.holds_cell_picture(value)) return {};
    // Only a text value is read as an address. A formula cell is judged by its
    // formula, which never begins with a web prefix, so a computed copy of an
    // address elsewhere is not fetched twice; that holds for the cells that
    // share another cell's formula too.
    if (value.type == xlsx::CellType::Text && !value.has_formula && has_web_prefix(value.text)) return {value.text, false};
    const std::optional<std::string> target = sheet.hyperlink_target(pos.row, pos.col);
    if (target && has_web_prefix(*target)) return {*target, true};
    return {};
}

}  // namespace

std::string cell_address(const xlsx::Sheet& sheet, std::uint32_t row, std::uint32_t col) {
    auto [address, from_hyperlink] = find_cell_address(sheet, {row, col}, sheet.value(row, col));
    if (from_hyperlink) log::info("超链接值为" + address);
    return address;
}

std::vector<std::vector<AddressCell>> scan_address_cells(const xlsx::Workbook& workbook) {
    std::vector<std::vector<AddressCell>> scan(workbook.sheet_count());
    for (std::size_t i = 0; i < workbook.sheet_count(); ++i) {
        const xlsx::Sheet& sheet = workbook.sheet(i);
        // A chart sheet (or any other non-worksheet) has no cells.
        if (sheet.kind() != xlsx::SheetKind::Worksheet) continue;
        // Only stored cells can yield an address: a used range reaching
        // XFD1048576 costs what the sheet stores.
        sheet.for_each_content([&](const xlsx::CellPos& pos, const xlsx::CellValue& value) {
            auto [address, from_hyperlink] = find_cell_address(sheet, pos, value);
            if (address.empty()) return;
            const bool several = count_address_prefixes(address) >= 2;
            scan[i].push_back({pos, std::move(address), from_hyperlink, several});
        });
    }
    return scan;
}

int count_address_cells(const std::vector<std::vector<AddressCell>>& scan) {
    int count = 0;
    for (const auto& sheet : scan)
        for (const AddressCell& cell : sheet) count += !cell.several;
    return count;
}

int count_address_cells(const xlsx::Workbook& workbook) { return count_address_cells(scan_address_cells(workbook)); }

std::string stopped_message(int done, int total) {
    return "已停止: 已处理 " + std::to_string(done) + " / " + std::to_string(total);
}

NameParts split_file_name(const std::string& path) {
    const std::string name = platform::to_utf8(platform::to_path(path).filename());
    // Leading dots belong to the name: ".xlsx" has no extension.
    const std::size_t first_other = name.find_first_not_of('.');
    const std::size_t dot = name.rfind('.');
    if (first_other == std::string::npos || dot == std::string::npos || dot < first_other) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

Job::Job(std::string input_file, std::string output_file, JobEvents& events)
    // Native separators from the start: every path the job derives, logs or
    // reports is then written one way, whatever the picker or command line gave.
    : input_file_(platform::native_separators(input_file)),
      output_file_(platform::native_separators(output_file)),
      events_(events) {}

JobOutcome Job::run(const JobSettings& given) {
    std::string error;
    try {
        JobSettings settings = given;
        if (!retry_run_.empty()) {
            // The earlier pass's own settings, so the second pass runs the same way.
            const Expected<RunSettings> earlier = read_run_settings(retry_run_);
            if (!earlier) return {false, "处理失败: " + earlier.error().message, {}, {}, 0};
            const std::optional<Placement> placement = parse_placement(earlier->placement);
            if (!placement) return {false, "处理失败: 运行设置中的图片放置方式无效: " + earlier->placement, {}, {}, 0};
            const Expected<int> height = parse_img_height(std::to_string(earlier->img_height));
            if (!height) return {false, "处理失败: " + height.error().message, {}, {}, 0};
            input_file_ = earlier->input_file;
            output_file_ = earlier->output_file;
            settings.img_height = *height;
            settings.placement = *placement;
        }
        const Status pass = process_xlsx(settings);
        if (pass) {
            const std::string message = finished_early_ ? stopped_message(cells_done_, cells_total_) : "任务完成";
            return {true, message, output_dir_, failure_list_, run_.error_images, finished_early_};
        }
        error = pass.error().message;
    } catch (const std::exception& e) {
        error = platform::exception_text(e);
    } catch (...) {
        error = "未知错误";
    }
    // The cells done before the failure still get their list.
    if (failure_list_.empty() && !run_.failures.empty() && !output_dir_.empty()) {
        try {
            write_failures(free_stamp());
        } catch (...) {
        }
    }
    return {false, "处理失败: " + error, {}, failure_list_, run_.error_images};
}

Status Job::prepare_folders(const JobSettings& settings) {
    const NameParts name = split_file_name(input_file_);
    if (!retry_run_.empty()) {
        output_dir_ = retry_run_;
        if (output_dir_listener_) output_dir_listener_(output_dir_);
        log::info("处理xlsx格式");
        events_.progress("重试运行文件夹: " + output_dir_);
    } else {
        const std::string stamp = clock::format_local_now(STAMP_PATTERN);
        output_dir_ = join_path(output_file_, name.base + "_" + stamp);
        if (output_dir_listener_) output_dir_listener_(output_dir_);
        log::info("处理xlsx格式");

        std::error_code ec;
        const bool existed = std::filesystem::exists(platform::to_path(output_dir_), ec);
        if (Status made = ensure_folder(output_dir_); !made) return made;
        if (!existed) events_.progress("创建输出目录: " + output_dir_);
    }
    if (Status made = ensure_folder(join_path(output_dir_, ORIGINALS_FOLDER)); !made) return made;
    if (Status made = ensure_folder(join_path(output_dir_, COMPRESSED_FOLDER)); !made) return made;
    // What a later pass needs to run this one again; a second pass keeps the first one's.
    if (retry_run_.empty()) {
        const Status written = write_run_settings(
            output_dir_, {input_file_, output_file_, settings.img_height, placement_name(settings.placement)});
        if (!written) log::warning(written.error().message);
    }
    return {};
}

void Job::open_records() {
    journal_.emplace(output_dir_);
    run_.journal = &*journal_;
    if (retry_run_.empty()) return;
    run_.run_dir = output_dir_;
    // The last line of a cell wins: a later pass may have fetched it anew.
    for (JournalEntry& entry : read_journal(output_dir_)) {
        const std::string key = reuse_key(entry.sheet, entry.cell, entry.address);
        run_.reusable[key] = std::move(entry);
    }
    log::info("下载记录中可复用的图片: " + std::to_string(run_.reusable.size()) + " 张");
}

// The stamp of the workbook and failure list: now, or a little later when an
// earlier pass of the same second already used it.
std::string Job::free_stamp() const {
    const NameParts name = split_file_name(input_file_);
    for (int tries = 0;; ++tries) {
        const std::string stamp = clock::format_local_now(STAMP_PATTERN);
        std::error_code ec;
        const bool taken =
            std::filesystem::exists(platform::to_path(join_path(output_dir_, name.base + "_处理完成_" + stamp +
                                                                              name.extension)), ec) ||
            std::filesystem::exists(platform::to_path(join_path(output_dir_, failure_list_file_name(stamp))), ec);
        if (!taken || tries >= 30) return stamp;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void Job::write_failures(const std::string& stamp) {
    const std::string path = join_path(output_dir_, failure_list_file_name(stamp));
    if (Status written = write_failure_list(path, run_.failures); !written) {
        log::error(written.error().message);
        return;
    }
    failure_list_ = path;
    log::info("失败清单已保存为: " + path);
}

// Everything the walk meets, in walk order, one item at a time: a sheet's
// start and end, and each position that logs something or yields one address.
// The records and texts a position makes while it is read are held back, so
// reading ahead changes nothing in the log.
struct Job::Pending {
    enum class Kind { SheetStart, Position, SheetEnd };
    Kind kind = Kind::Position;
    std::size_t sheet = 0;
    std::vector<CellEvent> walk_events;
    bool has_cell = false;
    CellTask task;
    std::string conflict_key;  // the lower-cased cell reference
    std::future<PreparedCell> prepared;  // when a worker prepares it
};

class Job::Walker {
public:
    Walker(xlsx::Workbook& workbook, const std::vector<std::vector<AddressCell>>& scan, const RunState& run,
           const std::atomic<bool>* stop)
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
        if (address.empty()) return;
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
        task.downloaded_images_dir = run_.downloaded_images_dir;
        task.compressed_dir = run_.compressed_dir;
        task.stop = stop_;
        set_earlier_download(task, run_);
    }

    xlsx::Workbook& workbook_;
    const std::vector<std::vector<AddressCell>>& scan_;
    const RunState& run_;
    const std::atomic<bool>* stop_;
    std::size_t sheet_ = 0;
    bool started_ = false;
    std::uint32_t total_rows_ = 0;
    std::size_t at_ = 0;
};

namespace {

bool names_may_meet(const std::string& a, const std::string& b) {
    // Every file a cell writes begins with its cell reference, so two cells can
    // only ever want one name when one reference begins the other.
    const std::size_t n = std::min(a.size(), b.size());
    return a.compare(0, n, b, 0, n) == 0;
}

}  // namespace

// One pass's walk: reads ahead within a bounded window, hands the cells to the
// workers, and commits everything strictly in walk order on this thread.
class Job::Pass {
public:
    Pass(Job& job, xlsx::Workbook& workbook, const std::vector<std::vector<AddressCell>>& scan, RunState& run,
         int workers)
        : job_(job), workbook_(workbook), run_(run),
          walker_(workbook, scan, run, job.finish_early_ ? job.finish_early_ : job.stop_),
          fetch_options_(job.fetch_options_),
          // One worker: each cell is prepared when it is committed, as one sequence.
          window_limit_(workers > 1 ? static_cast<std::size_t>(workers) * 8 : 1) {
        // Stopping ends the transfers in flight too: the window raises the
        // finish-early flag with the stop flag, so that one serves both ways.
        if (!fetch_options_.abort_flag) fetch_options_.abort_flag = job.finish_early_ ? job.finish_early_ : job.stop_;
        // Waits before a retry end as soon as the run is being stopped.
        if (!fetch_options_.wait) fetch_options_.wait = fetch::stoppable_waiter(fetch_options_.abort_flag);
        if (workers > 1 && !job.cell_handler_) {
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

    Status run() {
        for (;;) {
            while (window_.size() < window_limit_) {
                Pending next;
                if (!walker_.next(next)) break;
                if (next.has_cell && !job_.cell_handler_) {
                    if (Status named = name(next); !named) return named;
                    if (ended_) return {};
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
    // The download name, decided in walk order: a cell whose name an earlier cell
    // still in the window could take waits until that one is committed.
    Status name(Pending& p) {
        Status done;
        name_task(p.task, [&](const DownloadName& name) {
            p.conflict_key = text::to_lower_ascii(name.cell_reference);
            auto meets = [&p](const Pending& earlier) {
                return earlier.has_cell && !earlier.conflict_key.empty() &&
                       names_may_meet(earlier.conflict_key, p.conflict_key);
            };
            while (done && !ended_ && std::any_of(window_.begin(), window_.end(), meets)) done = commit_front();
            return done && !ended_;
        });
        return done;
    }

    void dispatch(Pending& p) {
        if (!pool_) return;
        auto promise = std::make_shared<std::promise<PreparedCell>>();
        p.prepared = promise->get_future();
        pool_->post([this, task = p.task, promise](fetch::Fetcher& fetcher) {
            if (cancel_ || job_.stop_requested() || job_.finish_early_requested()) {
                PreparedCell cancelled;
                cancelled.outcome.kind = CellOutcome::Kind::Cancelled;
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
        if (kind != Pending::Kind::SheetEnd && job_.stop_requested()) {
            cancel_ = true;
            return Error{CANCELLED};
        }
        // Stop-and-save: the walk ends before the next sheet or cell, or after one
        // that the stop cut short; the sheet under way still logs its end.
        if (kind != Pending::Kind::SheetEnd && (job_.finish_early_requested() || run_.cell_interrupted)) {
            cancel_ = true;
            ended_ = true;
            job_.finished_early_ = true;
            if (sheet_open_) log::info("完成处理工作表: " + sheet_state_.sheet_name);
            return {};
        }
        Pending p = std::move(window_.front());
        window_.pop_front();
        xlsx::Sheet& sheet = workbook_.sheet(p.sheet);
        switch (p.kind) {
        case Pending::Kind::SheetStart:
            job_.events_.progress("\n开始处理工作表: " + sheet.title());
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
        replay(p.walk_events, sheet_state_.sheet_name, job_.events_);
        if (!p.has_cell) return {};
        ++run_.total_cells;
        const CellTask& task = p.task;
        const int counted = run_.processed_images + run_.error_images;
        std::string error;
        try {
            if (job_.cell_handler_) {
                job_.cell_handler_(sheet, task.cell, task.address, run_, sheet_state_, job_.events_);
            } else {
                // Without workers nothing runs ahead: the texts go out as they come.
                const LiveTarget live{job_.events_, sheet_state_.sheet_name};
                PreparedCell prepared =
                    p.prepared.valid() ? p.prepared.get() : prepare_cell(task, own_fetcher(), &live);
                // Cut short by a stop: the cell keeps its address and is not done.
                if (prepared.outcome.kind == CellOutcome::Kind::Cancelled) run_.cell_interrupted = true;
                commit_cell(sheet, task, std::move(prepared), run_, sheet_state_, job_.events_);
            }
            job_.end_cell(run_);
            return {};
        } catch (const std::exception& e) {
            error = platform::exception_text(e);
        } catch (...) {
            error = "未知错误";
        }
        commit_cell_failure(sheet, task.cell, task.address, error, run_, sheet_state_, counted, job_.events_);
        job_.end_cell(run_);
        return {};
    }

    Job& job_;
    xlsx::Workbook& workbook_;
    RunState& run_;
    Walker walker_;
    fetch::FetchOptions fetch_options_;
    const std::size_t window_limit_;
    std::deque<Pending> window_;
    SheetState sheet_state_;
    std::unique_ptr<fetch::Fetcher> fetcher_;
    std::atomic<bool> cancel_{false};
    bool ended_ = false;       // finished early: nothing more is committed
    bool sheet_open_ = false;  // a sheet has started and not yet ended
    std::shared_ptr<fetch::Network> network_;  // outlives the pool's fetchers
    std::unique_ptr<WorkerPool> pool_;
};

Status Job::process_xlsx(const JobSettings& settings) {
    events_.progress("开始处理Excel文件: " + input_file_);
    events_.progress("输出目录: " + output_file_);
    if (Status ready = prepare_folders(settings); !ready) return ready;
    open_records();

    events_.phase(JobPhase::Loading);
    Expected<xlsx::Workbook> loaded = xlsx::Workbook::load(input_file_);
    if (!loaded) return loaded.error();
    xlsx::Workbook& workbook = *loaded;
    const std::vector<std::vector<AddressCell>> scan = scan_address_cells(workbook);
    cells_total_ = count_address_cells(scan);
    cells_done_ = 0;
    events_.cells_counted(cells_total_);
    events_.phase(JobPhase::Processing);

    const std::vector<std::string> titles = workbook.sheet_titles();
    const std::string contents =
        "Excel文件包含 " + std::to_string(titles.size()) + " 个工作表: " + join(titles, ", ");
    log::info(contents);
    events_.progress(contents);
    if (workbook.sheet_count() == 0) {
        events_.progress("无法读取到工作表");
        return {};
    }

    RunState& run = run_;
    run.img_height = settings.img_height;
    run.placement = settings.placement;
    run.sheet_count = workbook.sheet_count();
    run.downloaded_images_dir = join_path(output_dir_, ORIGINALS_FOLDER);
    run.compressed_dir = join_path(output_dir_, COMPRESSED_FOLDER);
    run.finish_early = finish_early_;

    const int workers = worker_count(settings);
    // Decoded pixels are most of a worker's memory: bounding them keeps the peak flat at any width.
    // More images in compression than the cores this process may use would only
    // hold their memory while they wait for a core; the other workers keep fetching.
    const int cores = std::max(2, platform::usable_cores());
    const int compressing = std::min(workers, cores);
    imaging::set_pixels_in_flight(workers > 1 ? MAX_PIXELS_IN_FLIGHT : 0, workers > 1 ? compressing : 0);
    // Twice as many cells are in hand as may be compressed at once, so that the
    // connections keep downloading while every compression slot is taken.
    const int threads = workers > 1 ? 2 * workers : 1;
    {
        Pass pass(*this, workbook, scan, run, threads);
        if (Status walked = pass.run(); !walked) return walked;
    }
    if (finished_early_) events_.progress(stopped_message(cells_done_, cells_total_));

    std::string stamp;
    if (Status saved = save(workbook, stamp); !saved) return saved;
    if (!run.failures.empty()) write_failures(stamp);
    summarise(run);
    return {};
}

void Job::end_cell(RunState& run) {
    // A cell that a stop cut short is not done: it keeps its address.
    if (run.cell_interrupted) return;
    ++cells_done_;
    events_.cell_finished(cells_done_, cells_total_);
}

Status Job::save(xlsx::Workbook& workbook, std::string& stamp) {
    if (stop_requested()) return Error{CANCELLED};
    log::info("开始保存文件");
    events_.phase(JobPhase::Saving);
    workbook.activate_first_sheet();
    events_.progress("\n开始保存Excel文件...");
    workbook.reset_all_views();

    const NameParts name = split_file_name(input_file_);
    stamp = free_stamp();
    const std::string file_name = name.base + "_处理完成_" + stamp + name.extension;
    // The layer writes a temporary file beside the target and renames it into
    // place, so a failed save leaves no half-written workbook under this name.
    if (Status saved = workbook.save(join_path(output_dir_, file_name)); !saved) return saved;
    events_.progress("Excel文件已保存为: " + file_name);
    return {};
}

void Job::summarise(const RunState& run) {
    const int total = run.processed_images + run.error_images;
    events_.progress("\n处理完成:\n- 成功处理图片: " + std::to_string(run.processed_images) + " 张\n- 处理失败: " +
                     std::to_string(run.error_images) + " 张\n- 总计处理: " + std::to_string(total) +
                     " 张\n- 输出目录: " + output_dir_ +
                     (failure_list_.empty() ? std::string() : "\n- 失败清单: " + failure_list_));
    if (!run.error_messages.empty()) log::warning("处理过程中遇到以下问题：\n" + join(run.error_messages, "\n"));
}

}  // namespace norvelle::processing
