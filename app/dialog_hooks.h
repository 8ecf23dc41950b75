#pragma once
// Every modal dialog, picker and desktop-shell request of the window goes
// through here, so that tests can answer dialogs and see what would be opened.
#include <QString>
#include <QUrl>

#include <functional>

class QDialog;
class QWidget;

namespace norvelle::app {

struct PickerRequest {
    enum class Kind { OpenFile, ExistingDirectory };
    Kind kind = Kind::OpenFile;
    QWidget* parent = nullptr;
    QString caption;
    QString filter;     // empty for the folder picker
    QString start_dir;  // empty: the picker's default
};

class DialogHooks {
public:
    // Called with the dialog once its modal loop runs; it may click a button,
    // send keys, close it or grab it. Answers are used once each, first in first out.
    using DialogAnswer = std::function<void(QDialog& dialog)>;
    // Returns the chosen path, or an empty text for a cancelled picker.
    using PickerAnswer = std::function<QString(const PickerRequest& request)>;
    // Hands an address to the desktop shell; returns whether it was accepted.
    using UrlOpener = std::function<bool(const QUrl& url)>;

    static void answer_next_dialog(DialogAnswer answer);
    static std::size_t pending_dialog_answers();
    static void set_picker(PickerAnswer picker);
    static void set_url_opener(UrlOpener opener);
    static void reset();

    // Runs the dialog modally (its own, possibly overridden, exec).
    static int exec(QDialog& dialog);
    static QString pick(const PickerRequest& request);
    static bool open_url(const QUrl& url);
};

// The pickers the window and the picture dialog share, through DialogHooks::pick: a
// workbook (*.xlsx) and an output folder, each opening in the folder last used.
// Empty when cancelled.
QString pick_workbook(QWidget* parent);
QString pick_output_folder(QWidget* parent);

}  // namespace norvelle::app
