/*
 * Runs one picture job, an export or a conversion, from parsed arguments and turns its outcome
 * into an exit status. The job reports to an Events object, which drives the progress line and, at
 * the end, has the terminal log print its repeat counts. On a terminal the log sink leads to
 * objects local to the call, so it is taken away before they are destroyed.
 */
#include "cli/picture_commands.h"

#include <cstdio>
#include <optional>

#include "cli/progress_line.h"
#include "cli/terminal_log.h"
#include "common/log.h"
#include "common/platform.h"
#include "processing/convert_job.h"
#include "processing/export_job.h"
#include "processing/library_start.h"

namespace norvelle::cli {

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Turns the job's callbacks into the progress line; the counts are kept here because the total
// arrives before the line starts.
class Events : public processing::JobEvents {
public:
    Events(ProgressLine& line, bool line_wanted, TerminalLog* log) : line_(line), line_wanted_(line_wanted), log_(log) {}
    void progress(const std::string& text) override {
        // While the line shows, it stands in for these texts: they are dropped, not printed above
        // it.
        if (line_.active()) return;
        line_.print(stdout, text + "\n");
    }
    void status(const processing::StatusRecord&) override {}
    void phase(processing::JobPhase phase) override {
        // Needs cells_counted() to have come first: with the total still 0, no line is started.
        if (phase == processing::JobPhase::Processing && line_wanted_ && counts_.total > 0) line_.start(counts_.total);
        if (phase == processing::JobPhase::Saving) end();
    }
    void cells_counted(int total) override { counts_.total = total; }
    void cell_finished(int done, int total) override {
        counts_.done = done;
        counts_.total = total;
        line_.update(counts_);
    }
    // May run twice, at Saving and again after the run; the second finish() returns at once and
    // reported repeats are skipped.
    void end() {
        line_.finish();
        if (log_) log_->print_repeats();
    }

private:
    ProgressLine& line_;
    bool line_wanted_;
    TerminalLog* log_;
    ProgressCounts counts_;
};

}  // namespace

int run_picture_command(const Arguments& args, Language language) {
    // As the main job shows it: one line for the pictures on a terminal, and of the log what needs the eye.
    const bool line_wanted = !args.verbose && platform::stdout_is_terminal();
    ProgressLine line(stdout);
    std::optional<TerminalLog> terminal_log;
    if (line_wanted && platform::stderr_is_terminal()) {
        terminal_log.emplace(line, stderr);
        log::set_sink([&](const log::ShownRecord& record) { terminal_log->record(record); });
    }
    // Declared after the line and the terminal log, so it is destroyed before them: the sink's
    // lambda refers to terminal_log and must not outlive it.
    const struct SinkRestored {
        ~SinkRestored() { log::set_sink({}); }
    } sink_restored;
    Events events(line, line_wanted, terminal_log ? &*terminal_log : nullptr);
    processing::PictureJobOutcome outcome;
    if (args.command == Command::Export) {
        // The index reads the size of a picture whose header does not say it through the image library.
        const processing::LibraryStart libraries;
        processing::ExportJob job(args.files[0], args.files[1], events);
        outcome = job.run({args.name_column, args.sheet});
    } else {
        const processing::ConvertSettings settings = processing::convert_settings_for(args.settings.placement, args.sheet);
        processing::ConvertJob job(args.files[0], args.files[1], events);
        outcome = job.run(settings);
    }
    // Ends the line for a run that stopped before Saving too, so an error message below starts on
    // a line of its own.
    events.end();
    if (outcome.usage_error) {
        const std::string& message = language == Language::Chinese ? outcome.message : outcome.usage_message_en;
        std::fputs(usage_error_text(message, language).c_str(), stderr);
        return EXIT_USAGE;
    }
    if (!outcome.success) {
        std::fprintf(stderr, "%s\n", outcome.message.c_str());
        return EXIT_FAILED;
    }
    return 0;
}

}  // namespace norvelle::cli
