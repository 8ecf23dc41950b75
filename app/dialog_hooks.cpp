/*
 * Sends modal dialogs, pickers and web addresses either to Qt or to callbacks installed
 * beforehand. The callbacks live in one process-wide Hooks object. Dialog answers form a queue
 * that exec() consumes one at a time, while the picker and the URL opener stay in force until
 * replaced or reset. The two pick_ functions only fill in a request and pass it to pick().
 */
#include "app/dialog_hooks.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QPointer>
#include <QTimer>

#include <deque>

#include "app/settings.h"

namespace norvelle::app {
namespace {

struct Hooks {
    std::deque<DialogHooks::DialogAnswer> answers;
    DialogHooks::PickerAnswer picker;
    DialogHooks::UrlOpener url_opener;
};

// Built on first use, so a callback can be installed at any point without depending on static
// initialisation order.
Hooks& hooks() {
    static Hooks h;
    return h;
}

}  // namespace

void DialogHooks::answer_next_dialog(DialogAnswer answer) { hooks().answers.push_back(std::move(answer)); }

std::size_t DialogHooks::pending_dialog_answers() { return hooks().answers.size(); }

void DialogHooks::set_picker(PickerAnswer picker) { hooks().picker = std::move(picker); }

void DialogHooks::set_url_opener(UrlOpener opener) { hooks().url_opener = std::move(opener); }

// Drops answers still queued as well as both callbacks, so leftovers from one test do not reach
// the next.
void DialogHooks::reset() { hooks() = Hooks{}; }

int DialogHooks::exec(QDialog& dialog) {
    if (!hooks().answers.empty()) {
        // Taken off the queue before the loop starts: a dialog opened from inside this one then
        // gets the following answer, not the same one again.
        DialogAnswer answer = std::move(hooks().answers.front());
        hooks().answers.pop_front();
        QPointer<QDialog> target(&dialog);
        // Fires inside the dialog's own modal loop, once it is shown.
        QTimer::singleShot(0, &dialog, [target, answer] {
            if (target) answer(*target);
        });
    }
    return dialog.exec();
}

QString DialogHooks::pick(const PickerRequest& request) {
    if (hooks().picker) return hooks().picker(request);
    if (request.kind == PickerRequest::Kind::OpenFile)
        return QFileDialog::getOpenFileName(request.parent, request.caption, request.start_dir, request.filter);
    return QFileDialog::getExistingDirectory(request.parent, request.caption, request.start_dir);
}

bool DialogHooks::open_url(const QUrl& url) {
    if (hooks().url_opener) return hooks().url_opener(url);
    return QDesktopServices::openUrl(url);
}

QString pick_workbook(QWidget* parent) {
    PickerRequest request;
    request.kind = PickerRequest::Kind::OpenFile;
    request.parent = parent;
    request.caption = QStringLiteral("选择Excel文件");
    request.filter = QStringLiteral("Excel文件 (*.xlsx)");
    request.start_dir = last_folder();
    return DialogHooks::pick(request);
}

QString pick_output_folder(QWidget* parent) {
    PickerRequest request;
    request.kind = PickerRequest::Kind::ExistingDirectory;
    request.parent = parent;
    request.caption = QStringLiteral("选择输出目录");
    request.start_dir = last_folder();
    return DialogHooks::pick(request);
}

}  // namespace norvelle::app
