#include "cli/picture_commands.h"

#include <cstdio>

#include "cli/progress_line.h"
#include "common/platform.h"
#include "imaging/imaging.h"
#include "processing/convert_job.h"
#include "processing/export_job.h"

namespace norvelle::cli {

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

class Events : public processing::JobEvents {
public:
    explicit Events(bool line) : line_wanted_(line) {}
    void progress(const std::string& text) override {
        if (line_.active()) return;
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void status(const processing::StatusRecord&) override {}
    void phase(processing::JobPhase phase) override {
        if (phase == processing::JobPhase::Processing && line_wanted_ && counts_.total > 0) line_.start(counts_.total);
        if (phase == processing::JobPhase::Saving) line_.finish();
    }
    void cells_counted(int total) override { counts_.total = total; }
    void cell_finished(int done, int total) override {
        counts_.done = done;
        counts_.total = total;
        line_.update(counts_);
    }
    void end() { line_.finish(); }

private:
    bool line_wanted_;
    ProgressLine line_{stdout};
    ProgressCounts counts_;
};

}  // namespace

int run_picture_command(const Arguments& args, Language language) {
    Events events(!args.verbose && platform::stdout_is_terminal());
    processing::PictureJobOutcome outcome;
    if (args.command == Command::Export) {
        imaging::global_init();  // the index reads each picture's size
        processing::ExportJob job(args.files[0], args.files[1], events);
        outcome = job.run({args.name_column, args.sheet});
    } else {
        processing::ConvertSettings settings;
        switch (args.settings.placement) {
        case processing::Placement::Floating: settings.placement = xlsx::PictureForm::Floating; break;
        case processing::Placement::ExcelCell: settings.placement = xlsx::PictureForm::ExcelCell; break;
        case processing::Placement::WpsCell: settings.placement = xlsx::PictureForm::WpsCell; break;
        }
        settings.sheet = args.sheet;
        processing::ConvertJob job(args.files[0], args.files[1], events);
        outcome = job.run(settings);
    }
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
