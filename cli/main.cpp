// norvelle-cli: the job of the window, for batch use. Progress texts go to
// standard output as they come (on a terminal, one rewritten progress line
// stands for them while the cells are walked), the log to standard error
// (on a terminal, only its warnings and errors) and to the run's own log.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/picture_commands.h"
#include "cli/progress_line.h"
#include "cli/terminal_log.h"
#include "common/log.h"
#include "common/platform.h"
#include "processing/job.h"
#include "processing/library_start.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

using norvelle::cli::Arguments;
using norvelle::cli::Language;
using norvelle::processing::JobPhase;

class ConsoleEvents : public norvelle::processing::JobEvents {
public:
    // `line`: a terminal that shows one rewritten line while the cells are
    // walked, in place of their progress texts; `log`: the terminal's log, whose
    // repeated records are counted at the end of the walk.
    ConsoleEvents(norvelle::cli::ProgressLine& line, bool line_wanted, norvelle::cli::TerminalLog* log)
        : line_(line), line_wanted_(line_wanted), log_(log) {}

    void progress(const std::string& text) override {
        if (line_.active()) return;
        line_.print(stdout, text + "\n");
    }
    void status(const norvelle::processing::StatusRecord& record) override {
        counts_.failed = record.failed;
        line_.update(counts_);
    }
    void phase(JobPhase phase) override {
        if (phase == JobPhase::Processing && line_wanted_) line_.start(counts_.total);
        if (phase == JobPhase::Saving) end_walk();
    }
    void cells_counted(int total) override { counts_.total = total; }
    void cell_finished(int done, int total) override {
        counts_.done = done;
        counts_.total = total;
        line_.update(counts_);
    }
    void cache_hit() override { ++counts_.cache_hits; }
    // A run that ends without saving still ends the line before its message.
    void end() { end_walk(); }

private:
    void end_walk() {
        line_.finish();
        if (log_) log_->print_repeats();
    }

    norvelle::cli::ProgressLine& line_;
    bool line_wanted_;
    norvelle::cli::TerminalLog* log_;
    norvelle::cli::ProgressCounts counts_;
};

}  // namespace

int main(int argc, char** argv) {
    norvelle::platform::use_utf8_console();
    // A reader that goes away (`| head`) must not end the job halfway.
    norvelle::platform::survive_closed_output();
    const Language language = norvelle::cli::language_of(norvelle::platform::user_language());
    std::vector<std::string> list = norvelle::platform::arguments(argc, argv);
    if (!list.empty()) list.erase(list.begin());
    const norvelle::Expected<Arguments> parsed = norvelle::cli::parse_arguments(list, language);
    if (!parsed) {
        std::fputs(norvelle::cli::usage_error_text(parsed.error().message, language).c_str(), stderr);
        return EXIT_USAGE;
    }
    const Arguments& args = *parsed;
    if (args.help) {
        std::fputs(norvelle::cli::help_text(language).c_str(), stdout);
        return 0;
    }
    if (args.command != norvelle::cli::Command::Run) return norvelle::cli::run_picture_command(args, language);

    // On a terminal the line stands for the cells' texts, and when the log
    // shares that terminal it shows only what needs the user's eye; --verbose,
    // a pipe or a file get every text and record.
    const bool line_wanted = !args.verbose && norvelle::platform::stdout_is_terminal();
    norvelle::cli::ProgressLine line(stdout);
    std::optional<norvelle::cli::TerminalLog> terminal_log;
    if (line_wanted && norvelle::platform::stderr_is_terminal()) {
        terminal_log.emplace(line, stderr);
        norvelle::log::set_sink([&](const norvelle::log::ShownRecord& record) { terminal_log->record(record); });
    }
    const struct SinkRestored {
        ~SinkRestored() { norvelle::log::set_sink({}); }
    } sink_restored;
    ConsoleEvents events(line, line_wanted, terminal_log ? &*terminal_log : nullptr);

    // The image library starts while the workbook is read; the first image waits for it.
    const norvelle::processing::LibraryStart libraries(norvelle::processing::LibraryStart::Image::InBackground);

    const bool retry = !args.retry.empty();
    norvelle::processing::Job job(retry ? std::string() : args.files[0], retry ? std::string() : args.files[1], events);
    if (retry) job.set_retry_run(args.retry);
    const norvelle::processing::JobOutcome outcome = job.run(args.settings);
    events.end();
    if (!outcome.success && outcome.bad_input) {
        // A column the workbook lacks, a picture folder that is none: the arguments' fault.
        const std::string failed = "处理失败: ";
        const std::string reason =
            outcome.message.rfind(failed, 0) == 0 ? outcome.message.substr(failed.size()) : outcome.message;
        std::fputs(norvelle::cli::usage_error_text(reason, language).c_str(), stderr);
        return EXIT_USAGE;
    }
    if (!outcome.success) {
        std::fprintf(stderr, "%s\n", outcome.message.c_str());
        if (!outcome.failure_list.empty()) std::fprintf(stderr, "失败清单: %s\n", outcome.failure_list.c_str());
        std::error_code ec;
        if (!outcome.run_log.empty() && std::filesystem::exists(norvelle::platform::to_path(outcome.run_log), ec))
            std::fprintf(stderr, "运行日志: %s\n", outcome.run_log.c_str());
        return EXIT_FAILED;
    }
    // Failed images do not fail the run: the summary (and its failure list) says how many.
    return 0;
}
