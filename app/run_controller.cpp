/*
 * Drives a run from the window's side: starts the job thread, shows what it tells in the log, the
 * labels, the bar and the taskbar, and reports its end. The thread's events_waiting signal arms a
 * single-shot timer, the timer takes the queued batch, and show_events() folds it into one edit of
 * the log and one update of the bar. The finish signal bypasses the timer: job_finished() shows
 * what is left, then process_finished() opens the matching dialog. launch() resets the counts and
 * times that belong to one run, while the folder for a retry is kept from the end of the last one.
 */
#include "app/run_controller.h"

#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/dialog_hooks.h"
#include "app/message_box.h"
#include "app/resources.h"
#include "app/styles.h"
#include "common/clock.h"
#include "common/log.h"
#include "processing/run_folder.h"

namespace norvelle::app {
namespace {

// The minimum widths of the end dialogs, and of the stop question and the
// stopped dialog, whose second lines are longer.
constexpr int END_DIALOG_MIN_WIDTH = 300;
constexpr int STOP_DIALOG_MIN_WIDTH = 380;

// How often the window takes what the job has told: often enough to look
// live, seldom enough that a flood of texts costs one edit of the log per take.
constexpr int BATCH_INTERVAL_MS = 40;

// The buttons of the stop question, and of the completion and the stopped
// dialog, by their index in the box's description.
enum StopQuestionButton { CONTINUE_BUTTON, STOP_BUTTON };
// The first two values follow the order of end_dialog_buttons(); the third is the button that
// show_completion_dialog() appends. A change of order there changes what a click does.
enum EndDialogButton { CANCEL_BUTTON, OPEN_BUTTON, FAILURE_LIST_BUTTON };

std::vector<MessageBoxSpec::Button> end_dialog_buttons() {
    return {{QStringLiteral("取消"), QMessageBox::NoRole}, {QStringLiteral("打开"), QMessageBox::YesRole}};
}

qint64 now_ms() { return clock::unix_millis(clock::now()); }

// "0:05", "12:30", "1:02:03".
QString duration_text(qint64 seconds) {
    // Whole minutes are reduced to those within the hour: 3723 s are 62 minutes, 62 % 60 leaves 2,
    // and 3 seconds remain, which gives "1:02:03".
    const qint64 h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0) return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

// The failures by their 说明, a few lines at most: the list has them all.
QString failure_groups_text(const QStringList& groups) {
    // With 7 groups the text has five of them and a line that says 2 more exist. Each line starts
    // with its line break, so the result can be put straight behind a sentence and is empty for no
    // groups.
    constexpr int SHOWN = 5;
    QString text;
    for (int i = 0; i < groups.size() && i < SHOWN; ++i) text += QStringLiteral("\n") + groups[i];
    if (groups.size() > SHOWN) text += QStringLiteral("\n另有 %1 种原因，详见失败清单").arg(groups.size() - SHOWN);
    return text;
}

// An event of the window's own, told now.
JobEvent told_now(JobEvent::Kind kind) {
    JobEvent event;
    event.kind = kind;
    event.time = clock::now();
    return event;
}

// Checked at the time of the click, since the file or folder may have gone while the dialog was
// open; nothing happens then.
void open_if_present(const QString& path) {
    if (!path.isEmpty() && QFileInfo::exists(path)) DialogHooks::open_url(QUrl::fromLocalFile(path));
}

}  // namespace

// 30 cells in 12000 ms give 30 * 1000.0 / 12000 = 2.5 per second. Without a finished cell or
// elapsed time there is no rate yet, and the guard also keeps the division from a zero.
QString progress_rate_text(int done, qint64 elapsed_ms) {
    if (done <= 0 || elapsed_ms <= 0) return QStringLiteral("速度: -");
    return QStringLiteral("速度: %1 张/秒").arg(QString::number(done * 1000.0 / elapsed_ms, 'f', 1));
}

// Assumes the remaining cells take as long on average as the finished ones: 30 of 100 in 12000 ms
// leaves 70 * 12000 / 30 / 1000 = 28 seconds, shown as "0:28".
QString progress_eta_text(int done, int total, qint64 elapsed_ms) {
    // Tested first, so a workbook without addresses (0 of 0) reads as finished. A total of -1
    // means the cells are not counted yet and must not pass for that.
    if (done >= total && total >= 0) return QStringLiteral("预计剩余: 0:00");
    if (done <= 0 || elapsed_ms <= 0) return QStringLiteral("预计剩余: -");
    // Rounded up, so that a fraction of a second still left shows as 0:01 and not as 0:00.
    const double seconds = std::ceil(static_cast<double>(total - done) * elapsed_ms / done / 1000.0);
    return QStringLiteral("预计剩余: ") + duration_text(static_cast<qint64>(seconds));
}

StatusUpdate StatusUpdate::of(const StatusRecord& record) {
    return {record.row, record.sheet, record.success, record.failed, record.total};
}

RunController::RunController(const RunWidgets& widgets) : w_(widgets), taskbar_(widgets.window) {
    register_process_thread_types();
    reset_status_labels();
    current_row_ = QStringLiteral("0");
    // One start gives one take; events_waiting() arms the timer again for the next batch.
    take_timer_.setSingleShot(true);
    connect(&take_timer_, &QTimer::timeout, this, &RunController::take_events);
}

RunController::~RunController() = default;

void RunController::reset_status_labels() {
    w_.current_row_label->setText(QStringLiteral("当前处理Excel行数: 0"));
    w_.current_sheet_label->setText(QStringLiteral("当前Sheet名称: 无"));
    w_.success_count_label->setText(QStringLiteral("下载图片成功数量: 0"));
    w_.failed_count_label->setText(QStringLiteral("下载图片失败数量: 0"));
    w_.total_count_label->setText(QStringLiteral("共计处理图片链接: 0"));
}

// A missing path is told in the log and leaves the previous run's thread and results as they are.
void RunController::start(const QString& input_file, const QString& output_dir, const QMap<QString, QString>& params) {
    if (input_file.isEmpty()) {
        append_log(QStringLiteral("错误: 请选择Excel文件"));
        return;
    }
    if (output_dir.isEmpty()) {
        append_log(QStringLiteral("错误: 请选择输出位置"));
        return;
    }
    launch(std::make_unique<ProcessThread>(input_file, output_dir, params));
}

// retry_run_ is set by process_finished() when the last run can be passed over again. Both paths
// stay empty here, as the job finds them through the run folder.
void RunController::retry_failed(const QMap<QString, QString>& params) {
    if (retry_run_.isEmpty()) return;
    QMap<QString, QString> pass = params;
    pass.insert(QString::fromLatin1(RETRY_RUN_PARAM), retry_run_);
    launch(std::make_unique<ProcessThread>(QString(), QString(), pass));
}

// Replaces the previous job with this one and resets what belongs to a single run. The buttons
// that lead here are disabled until process_finished() enables them again.
void RunController::launch(std::unique_ptr<ProcessThread> job) {
    w_.result_text->clear();
    w_.status_label->setText(QStringLiteral("处理中..."));
    current_row_ = QStringLiteral("0");
    current_sheet_.clear();
    success_count_ = 0;
    failed_count_ = 0;
    total_count_ = 0;
    // A new run starts from zero, not from the previous run's numbers.
    reset_status_labels();

    // Connected before the thread starts, so no signal can be missed. The job emits from its own
    // thread, so these slots run later, in the window's event loop.
    connect(job.get(), &ProcessThread::events_waiting, this, &RunController::events_waiting);
    connect(job.get(), &ProcessThread::finish_signal, this, &RunController::job_finished);
    // The previous job has sent its last signal; its destructor waits until
    // its thread has wound down.
    take_timer_.stop();
    process_thread_ = std::move(job);
    cells_done_ = 0;
    // -1 stands for "not counted yet", apart from 0 for a workbook without addresses.
    cells_total_ = -1;
    // A provisional start: the Processing phase replaces it, so the time spent loading does not
    // lower the rate.
    processing_started_ms_ = now_ms();
    w_.progress_rate_label->setText(QStringLiteral("速度: -"));
    w_.progress_eta_label->setText(QStringLiteral("预计剩余: -"));
    // Shows the busy bar at once, before the thread has told anything.
    update_phase(ProcessThread::Phase::Loading);
    process_thread_->start();
    w_.start_btn->setEnabled(false);
    w_.stop_btn->setEnabled(true);
    w_.retry_btn->setEnabled(false);
}

// A field without a value leaves its label and its stored number untouched.
void RunController::update_status(const StatusUpdate& update) {
    if (update.row) {
        current_row_ = *update.row;
        w_.current_row_label->setText(QStringLiteral("当前处理行数: ") + current_row_);
    }
    if (update.sheet) {
        current_sheet_ = *update.sheet;
        w_.current_sheet_label->setText(QStringLiteral("当前Sheet名称: ") + current_sheet_);
    }
    if (update.success) {
        success_count_ = *update.success;
        w_.success_count_label->setText(QStringLiteral("成功数量: %1").arg(success_count_));
    }
    if (update.failed) {
        failed_count_ = *update.failed;
        w_.failed_count_label->setText(QStringLiteral("失败数量: %1").arg(failed_count_));
    }
    if (update.total) {
        total_count_ = *update.total;
        w_.total_count_label->setText(QStringLiteral("共计: %1").arg(total_count_));
    }
}

void RunController::events_waiting() {
    // The take that is already due will fetch the new events too.
    if (take_timer_.isActive()) return;
    // Keeps takes at least BATCH_INTERVAL_MS apart without delaying a lone event: 15 ms after the
    // last take the timer gets 25 ms, and after 200 ms, or before the first take, it gets 0 and
    // fires on the next turn of the event loop.
    const qint64 waited = since_take_.isValid() ? since_take_.elapsed() : BATCH_INTERVAL_MS;
    take_timer_.start(static_cast<int>(std::max<qint64>(0, BATCH_INTERVAL_MS - waited)));
}

void RunController::take_events() {
    if (!process_thread_) return;
    // The batch is a local copy by now, so the job can go on queueing while the widgets are
    // updated.
    const std::vector<JobEvent> events = process_thread_->take_events();
    since_take_.restart();
    show_events(events);
}

void RunController::job_finished(bool success, const QString& message, const QString& output_dir) {
    // The end comes after everything the job told, which is shown first.
    take_timer_.stop();
    // Called directly, since waiting for the timer would put the last texts behind the end message
    // and its dialog.
    take_events();
    process_finished(success, message, output_dir);
}

// Walks the batch once to collect the texts and the newest state, and touches the widgets after
// the loop. A hundred finished cells thus move the bar once, to the last of them.
void RunController::show_events(const std::vector<JobEvent>& events) {
    QString lines;
    // Points into `events`, which outlives its use below. The last record of a batch stands for
    // the earlier ones, which are not shown.
    const StatusRecord* latest = nullptr;
    bool bar_moved = false;
    std::optional<qint64> cell_ended_ms;
    for (const JobEvent& event : events) {
        switch (event.kind) {
        case JobEvent::Kind::Progress:
            // Separates the texts from each other; append_lines() takes care of the break before
            // the first one.
            if (!lines.isEmpty()) lines += QLatin1Char('\n');
            lines += stamp(event.time);
            lines += event.text;
            break;
        case JobEvent::Kind::Status: latest = &event.status; break;
        case JobEvent::Kind::Phase:
            // Loading and saving take as long as the workbook is big: no known end.
            bar_busy_ = event.phase != ProcessThread::Phase::Processing;
            // Takes the event's own time, as the batch may be shown some while after the phase
            // began.
            if (!bar_busy_) processing_started_ms_ = clock::unix_millis(event.time);
            bar_moved = true;
            break;
        case JobEvent::Kind::CellsCounted:
            // The count arrives before any cell has ended, so the bar leaves its busy state and
            // shows 0 of the total.
            cells_total_ = event.total;
            cells_done_ = 0;
            bar_busy_ = false;
            bar_moved = true;
            break;
        case JobEvent::Kind::CellFinished:
            cells_done_ = event.done;
            cells_total_ = event.total;
            bar_busy_ = false;
            bar_moved = true;
            cell_ended_ms = clock::unix_millis(event.time);
            break;
        }
    }
    if (!lines.isEmpty()) append_lines(lines);
    if (latest) update_status(StatusUpdate::of(*latest));
    if (bar_moved) {
        if (bar_busy_) {
            // Qt draws a bar whose range is 0 to 0 as busy; show_bar() gives it a real range
            // again.
            w_.progress_bar->setRange(0, 0);
            taskbar_.busy();
        } else {
            show_bar(cells_done_, std::max(cells_total_, 0));
        }
    }
    if (cell_ended_ms) {
        // Measured between two event times, so a late take does not distort it: processing from
        // 10000 and a last cell at 22000 give 12000 ms, to be set against the done count of that
        // same cell.
        const qint64 elapsed = *cell_ended_ms - processing_started_ms_;
        w_.progress_rate_label->setText(progress_rate_text(cells_done_, elapsed));
        w_.progress_eta_label->setText(progress_eta_text(cells_done_, cells_total_, elapsed));
    }
}

// Returns a reference to the cached text, which a call for another second overwrites; the caller
// appends it at once.
const QString& RunController::stamp(clock::TimePoint time) {
    // A second's texts share one stamp: a flood of them formats it once.
    const qint64 second = clock::unix_millis(time) / 1000;
    if (second != stamp_second_) {
        stamp_second_ = second;
        stamp_text_ = QStringLiteral("[%1] ").arg(QString::fromStdString(clock::format_local(time, "%H:%M:%S")));
    }
    return stamp_text_;
}

// For a text of the window's own: it gets a time stamp like the job's texts, which append_log()
// does not add.
void RunController::update_progress(const QString& message) {
    JobEvent event = told_now(JobEvent::Kind::Progress);
    event.text = message;
    show_events({event});
}

void RunController::update_status_from_signal(const StatusRecord& status) {
    JobEvent event = told_now(JobEvent::Kind::Status);
    event.status = status;
    show_events({event});
}

// Telling Processing also restarts the clock that the rate and the remaining time are measured by.
void RunController::update_phase(ProcessThread::Phase phase) {
    JobEvent event = told_now(JobEvent::Kind::Phase);
    event.phase = phase;
    show_events({event});
}

// Sets the finished cells back to 0 along with the new total.
void RunController::update_cells_counted(int total) {
    JobEvent event = told_now(JobEvent::Kind::CellsCounted);
    event.total = total;
    show_events({event});
}

void RunController::update_cell_finished(int done, int total) {
    JobEvent event = told_now(JobEvent::Kind::CellFinished);
    event.done = done;
    event.total = total;
    show_events({event});
}

void RunController::show_bar(int done, int total) {
    QProgressBar* bar = w_.progress_bar;
    if (total > 0) {
        // The range comes before the value, because QProgressBar ignores a value outside its
        // range. For the same reason the value is capped at the total.
        bar->setRange(0, total);
        bar->setValue(std::min(done, total));
        // Set again each time, since the branch below may have left its fixed "0 / 0" as the
        // format. 12 of 40 cells read "12 / 40".
        bar->setFormat(QStringLiteral("%v / %m"));
    } else {
        // A range of 0 to 0 would be the busy bar: a workbook without addresses shows 0 / 0.
        bar->setRange(0, 1);
        bar->setValue(0);
        bar->setFormat(QStringLiteral("0 / 0"));
    }
    taskbar_.show_value(done, total);
}

bool RunController::confirm_stop() {
    MessageBoxSpec spec;
    spec.object_name = QStringLiteral("stop_question");
    spec.title = QStringLiteral("停止处理");
    spec.text = QStringLiteral("确定要停止处理吗？");
    spec.informative_text = QStringLiteral("已放置的图片会保存到新的工作簿中。");
    spec.icon = QMessageBox::Question;
    spec.buttons = {{QStringLiteral("继续处理"), QMessageBox::RejectRole}, {QStringLiteral("停止"), QMessageBox::AcceptRole}};
    // Enter and Escape both mean "go on", so stopping takes a deliberate choice.
    spec.default_button = CONTINUE_BUTTON;
    spec.escape_button = CONTINUE_BUTTON;
    spec.style = StyleSheet::StopQuestion;
    spec.min_width = STOP_DIALOG_MIN_WIDTH;
    // The box is reachable through stop_question_ while it is open, which lets process_finished()
    // close it when the job ends by itself.
    return run_message_box(w_.window, spec, &stop_question_) == STOP_BUTTON;
}

void RunController::stop_process() {
    // Without a running job there is nothing to ask about.
    if (!process_thread_ || !process_thread_->isRunning()) return;
    // The job may have ended while the question was open.
    if (!confirm_stop() || !process_thread_->isRunning()) return;
    // The request that saves, as the question promised. The thread goes on until the workbook is
    // written, and the end is then reported through process_finished().
    process_thread_->request_finish_early();
    w_.stop_btn->setEnabled(false);
    w_.status_label->setText(QStringLiteral("正在停止..."));
    taskbar_.pause();
}

// Tells whether the window may close: false keeps it open with the job running on.
bool RunController::close_requested() {
    if (process_thread_ && process_thread_->isRunning()) {
        if (!confirm_stop()) return false;
        // Set before the wait, so that a finish signal delivered afterwards finds it and opens no
        // dialog on a closing window.
        closing_ = true;
        // Asked again, because the job may have ended while the question was open.
        if (process_thread_->isRunning()) {
            process_thread_->request_finish_early();
            // Blocks the window's thread until the job has saved. The job can end meanwhile, as it
            // queues its events and signals without waiting for this thread to handle them.
            process_thread_->wait();
        }
    }
    closing_ = true;
    return true;
}

// Settles the widgets first, then works out whether a retry is possible, and last shows one of
// three endings: stopped, completed or failed.
void RunController::process_finished(bool success, const QString& message, const QString& output_dir) {
    // A job stopped because the window closed has nobody left to tell.
    if (closing_) return;
    w_.stop_btn->setEnabled(false);
    // Nothing is left to stop.
    if (stop_question_) stop_question_->reject();
    job_ended();

    // A run with failures, or one that failed or was stopped after some
    // downloads, can be passed over again.
    const bool stopped = success && process_thread_ && process_thread_->stopped_early();
    // Without a thread both texts stay empty, which the dialogs below take as "no list".
    const QString failure_list = process_thread_ ? process_thread_->failure_list() : QString();
    const QString run_folder = process_thread_ ? process_thread_->output_dir() : QString();
    // Cleared first, so a run that needs no further pass leaves no older folder behind for the
    // retry button.
    retry_run_.clear();
    if (processing::can_pass_again(run_folder.toStdString(), !failure_list.isEmpty(), !success || stopped))
        retry_run_ = run_folder;

    // Comes before the test for success, because a job that was stopped and saved its workbook
    // reports success too.
    if (stopped) {
        w_.status_label->setText(QStringLiteral("已停止"));
        w_.progress_eta_label->setText(QStringLiteral("预计剩余: -"));
        append_log(QStringLiteral("\n") + message);
        show_stopped_dialog(message, output_dir);
    } else if (success) {
        // Done and total are the same number, so the bar ends full; a count that never came (-1)
        // shows as 0 / 0.
        show_bar(std::max(cells_total_, 0), std::max(cells_total_, 0));
        w_.status_label->setText(QStringLiteral("处理完成!"));
        append_log(QStringLiteral("\n✅ 处理完成!"));
        show_completion_dialog(output_dir, failure_list);
    } else {
        w_.status_label->setText(QStringLiteral("处理失败"));
        append_log(QStringLiteral("\n❌ 处理失败: ") + message);
        show_failure_dialog(message, failure_list);
    }
    // Comes after the dialog has returned: the dialogs read their counts from process_thread_,
    // which a new run would replace.
    w_.start_btn->setEnabled(true);
    w_.retry_btn->setEnabled(!retry_run_.isEmpty());
}

// A maximum of 0 occurs only in the busy state, as show_bar() sets at least 1. A bar that already
// shows a count is left as it stands.
void RunController::job_ended() {
    // A busy bar that no count followed (a failed load) stands still.
    if (w_.progress_bar->maximum() == 0) show_bar(cells_done_, std::max(cells_total_, 0));
    taskbar_.hide();
}

void RunController::show_completion_dialog(const QString& output_dir, const QString& failure_list) {
    MessageBoxSpec spec;
    spec.object_name = QStringLiteral("completion_dialog");
    spec.title = QStringLiteral("处理完成");
    spec.text = QStringLiteral("文件处理已完成！");
    spec.informative_text = QStringLiteral("是否打开输出文件夹？");
    spec.icon = QMessageBox::Information;
    spec.buttons = end_dialog_buttons();
    // A list that is not empty also proves that process_thread_ exists, since process_finished()
    // reads the list from it.
    if (!failure_list.isEmpty()) {
        const int failed = process_thread_->failed_images();
        const int skipped = process_thread_->skipped_cells();
        if (failed > 0)
            spec.informative_text += QStringLiteral("\n有 %1 张图片处理失败，详见失败清单。").arg(failed) +
                                     failure_groups_text(process_thread_->failure_groups());
        if (skipped > 0) spec.informative_text += QStringLiteral("\n已跳过 %1 个单元格，详见失败清单。").arg(skipped);
        // Added as the third button, which makes its index FAILURE_LIST_BUTTON. Without a list
        // that index cannot be returned.
        spec.buttons.push_back({QStringLiteral("查看失败清单"), QMessageBox::ActionRole});
    }
    spec.default_button = OPEN_BUTTON;
    // Escape and the close button act as "取消".
    spec.escape_button = CANCEL_BUTTON;
    spec.style = StyleSheet::EndDialog;
    spec.min_width = END_DIALOG_MIN_WIDTH;
    const int clicked = run_message_box(w_.window, spec);
    if (clicked == OPEN_BUTTON) open_if_present(output_dir);
    if (clicked == FAILURE_LIST_BUTTON) open_if_present(failure_list);
}

// The job's message is the main text here. There are just the two common buttons, so opening the
// folder is the one answer acted on.
void RunController::show_stopped_dialog(const QString& message, const QString& output_dir) {
    MessageBoxSpec spec;
    spec.object_name = QStringLiteral("stopped_dialog");
    spec.title = QStringLiteral("已停止");
    spec.text = message;
    spec.informative_text = QStringLiteral("已放置的图片已保存。是否打开输出文件夹？");
    spec.icon = QMessageBox::Information;
    spec.buttons = end_dialog_buttons();
    spec.default_button = OPEN_BUTTON;
    spec.escape_button = CANCEL_BUTTON;
    spec.style = StyleSheet::EndDialog;
    spec.min_width = STOP_DIALOG_MIN_WIDTH;
    if (run_message_box(w_.window, spec) == OPEN_BUTTON) open_if_present(output_dir);
}

void RunController::show_failure_dialog(const QString& message, const QString& failure_list) {
    MessageBoxSpec spec;
    spec.object_name = QStringLiteral("failure_dialog");
    spec.title = QStringLiteral("处理失败");
    // The job's message is shown as written, never read as markup.
    spec.text_format = Qt::PlainText;
    spec.text = QStringLiteral("处理过程中出现错误：\n") + message;
    // Where the whole story is, for a message to support.
    const std::string log_file = log::file_path();
    if (!log_file.empty())
        spec.informative_text = QStringLiteral("详细日志: ") + display_path(QString::fromStdString(log_file));
    // The cells handled before the failure have their list too.
    if (!failure_list.isEmpty()) {
        // The line break is needed only behind the log file's line; without a log file the failure
        // list opens the text.
        if (!spec.informative_text.isEmpty()) spec.informative_text += QStringLiteral("\n");
        spec.informative_text += QStringLiteral("有 %1 张图片处理失败，详见失败清单: %2")
                                     .arg(process_thread_->failed_images())
                                     .arg(display_path(failure_list)) +
                                 failure_groups_text(process_thread_->failure_groups());
    }
    spec.icon = QMessageBox::Critical;
    spec.style = StyleSheet::FailureDialog;
    spec.min_width = END_DIALOG_MIN_WIDTH;
    // The answer is not used: this dialog informs and offers nothing to open.
    run_message_box(w_.window, spec);
}

// Adds the text without a time stamp. A leading line break, as the end messages have, shows as an
// empty line above them.
void RunController::append_log(const QString& text) { append_lines(text); }

void RunController::append_lines(const QString& lines) {
    // A log that shows its end keeps showing it; one that its reader has
    // scrolled back stays where it is. Line breaks begin new paragraphs.
    QScrollBar* bar = w_.result_text->verticalScrollBar();
    // Has to be read before the insertion, which raises the maximum: a bar at 200 of 200 would be
    // at 200 of 260 afterwards and no longer count as being at its end.
    const bool at_end = bar->value() >= bar->maximum();
    // A cursor of its own on the document, so the reader's selection and the widget's cursor are
    // not moved to the end.
    QTextCursor cursor(w_.result_text->document());
    cursor.movePosition(QTextCursor::End);
    // Groups the new paragraph and the text into one edit, so the document is laid out once for
    // the whole batch.
    cursor.beginEditBlock();
    // An empty log already has its first paragraph; a new one there would leave a blank line at
    // the top.
    if (!w_.result_text->document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(lines);
    cursor.endEditBlock();
    if (at_end) bar->setValue(bar->maximum());
}

}  // namespace norvelle::app
