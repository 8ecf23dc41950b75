// norvelle-screenshots OUTDIR WORKBOOK: renders the window and every dialog
// as users see them to PNG files in OUTDIR, each at the size it opens on the
// screen it runs on, and the whole screen once the window is up. A real job
// runs on WORKBOOK; the failure dialog comes from a job on a file that is no
// workbook; the completion dialog with failures from a copy of WORKBOOK whose
// addresses on a local server fail in several ways; the stop dialogs from a
// job on a copy with addresses on that server that stall on the third picture.
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QHostAddress>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QFile>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <cstdio>
#include <utility>
#include <vector>

#include "app/dialog_hooks.h"
#include "app/main_window.h"
#include "app/resources.h"
#include "app/settings.h"
#include "app/startup.h"
#include "xlsx/workbook.h"

using norvelle::app::DialogHooks;

namespace {

QString out_dir;
int failures = 0;

void save(QWidget& widget, const QString& name) {
    QCoreApplication::processEvents();
    const QString path = QDir(out_dir).filePath(name);
    if (widget.grab().save(path)) {
        std::printf("%s\n", path.toLocal8Bit().constData());
    } else {
        std::fprintf(stderr, "norvelle-screenshots: cannot write %s\n", path.toLocal8Bit().constData());
        ++failures;
    }
}

QAbstractButton* button_with_text(QMessageBox& box, const QString& text) {
    for (QAbstractButton* button : box.buttons())
        if (button->text() == text) return button;
    return nullptr;
}

void click(QMessageBox& box, const QString& text) {
    if (QAbstractButton* button = button_with_text(box, text)) {
        button->click();
    } else {
        std::fprintf(stderr, "norvelle-screenshots: no button %s\n", text.toUtf8().constData());
        ++failures;
        box.reject();
    }
}

// Processes events until the window's Start button is enabled again.
bool wait_for_job(QPushButton* start_btn) {
    QDeadlineTimer deadline(120000);
    while (!start_btn->isEnabled() && !deadline.hasExpired()) QTest::qWait(50);
    return start_btn->isEnabled();
}

// Serves /1.png and /2.png at once and the failures FAILING lists (a missing
// picture, a refused one, a web page, a picture that is none); any other path
// gets no answer at all.
class StallingImageServer : public QObject {
public:
    StallingImageServer() {
        QImage image(120, 90, QImage::Format_RGB32);
        image.fill(QColor("#4CAF50"));
        QBuffer buffer(&png_);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
            }
        });
    }
    QString url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
    }
    bool stalled() const { return stalled_; }

private:
    void answer(QTcpSocket* socket) {
        const QByteArray request = socket->readAll();
        const QByteArray path = request.split(' ').value(1);
        const bool head = request.startsWith("HEAD ");
        if (path.startsWith("/gone/")) return reply(socket, "404 Not Found", "text/html", "<html>Not Found</html>", head);
        if (path == "/private.png") return reply(socket, "403 Forbidden", "text/html", "<html>Forbidden</html>", head);
        if (path == "/login") return reply(socket, "200 OK", "text/html", "<html><title>登录</title></html>", head);
        if (path == "/broken.png") return reply(socket, "200 OK", "image/png", "not the picture it claims to be", head);
        if (path != "/1.png" && path != "/2.png") {
            stalled_ = true;
            return;
        }
        reply(socket, "200 OK", "image/png", png_, head);
    }

    static void reply(QTcpSocket* socket, const char* status, const char* type, const QByteArray& body, bool head) {
        socket->write(QByteArray("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                      "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
                      (head ? QByteArray() : body));
        socket->disconnectFromHost();
    }

    QTcpServer server_;
    QByteArray png_;
    bool stalled_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QApplication application(argc, argv);
    // Unicode on every platform; the narrow argv holds the local code page on Windows.
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: norvelle-screenshots OUTDIR WORKBOOK\n");
        return 2;
    }
    out_dir = args[1];
    const QString workbook = QFileInfo(args[2]).absoluteFilePath();
    QDir().mkpath(out_dir);

    norvelle::app::prepare_application();

    // A fresh resource directory with the shipped icons, so the disclaimer
    // shows and nothing is recorded beside the program.
    QTemporaryDir resources;
    QDir().mkpath(resources.filePath("icons"));
    const QDir shipped_icons(QCoreApplication::applicationDirPath() + "/icons");
    for (const QString& name : shipped_icons.entryList(QDir::Files))
        QFile::copy(shipped_icons.filePath(name), resources.filePath("icons/" + name));
    norvelle::app::set_resource_dir_for_testing(resources.path());
    norvelle::app::set_settings_file_for_testing(resources.filePath("settings.ini"));
    // The user's own folders too: a disclaimer accepted there would skip its picture.
    qputenv("XDG_CONFIG_HOME", resources.filePath("user-config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", resources.filePath("user-data").toLocal8Bit());

    DialogHooks::set_url_opener([](const QUrl&) { return true; });
    DialogHooks::answer_next_dialog([](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        save(box, "1_disclaimer_dialog.png");
        if (auto* checkbox = box.findChild<QCheckBox*>("checkbox")) checkbox->setChecked(true);
        save(box, "2_disclaimer_dialog_ticked.png");
        click(box, QStringLiteral("同意"));
    });
    ExcelImageApp window;
    if (window.disclaimer_declined()) return 1;
    // At the size it opens at: never enlarged for the picture.
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) std::fprintf(stderr, "norvelle-screenshots: the window was never exposed\n");
    QTest::qWait(200);
    if (QScreen* screen = window.screen()) {
        const QString path = QDir(out_dir).filePath("0_screen.png");
        if (screen->grabWindow(0).save(path)) std::printf("%s\n", path.toLocal8Bit().constData());
    }

    auto* file_btn = window.findChild<QPushButton*>("file_btn");
    auto* start_btn = window.findChild<QPushButton*>("start_btn");
    auto* tutorial_btn = window.findChild<QPushButton*>("tutorial_btn");

    DialogHooks::set_picker([&workbook](const norvelle::app::PickerRequest&) { return workbook; });
    file_btn->click();
    save(window, "3_main_window.png");

    DialogHooks::answer_next_dialog([](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        save(box, "4_completion_dialog.png");
        click(box, QStringLiteral("取消"));
    });
    start_btn->click();
    if (!wait_for_job(start_btn)) {
        std::fprintf(stderr, "norvelle-screenshots: the job on %s did not end\n", workbook.toUtf8().constData());
        return 1;
    }
    save(window, "5_main_window_after_run.png");

    QTemporaryDir scratch;
    const QString broken = scratch.filePath("不是工作簿.xlsx");
    {
        QFile file(broken);
        if (file.open(QIODevice::WriteOnly)) file.write("this is plain text, not a workbook\n");
    }
    DialogHooks::set_picker([&broken](const norvelle::app::PickerRequest&) { return broken; });
    file_btn->click();
    DialogHooks::answer_next_dialog([](QDialog& dialog) {
        save(dialog, "6_failure_dialog.png");
        dialog.accept();
    });
    start_btn->click();
    wait_for_job(start_btn);
    save(window, "7_main_window_after_failure.png");

    StallingImageServer images;
    // A run whose pictures fail in several ways: the completion dialog groups them.
    const QString failing_book = scratch.filePath("失败示例 商品表.xlsx");
    {
        auto book = norvelle::xlsx::Workbook::load(workbook.toStdString());
        if (!book) return 1;
        const char* paths[] = {"/1.png", "/gone/a.png", "/gone/b.png", "/private.png", "/broken.png"};
        for (std::uint32_t row = 2; row <= 6; ++row)
            book->sheet(0).set_cell_text(row, 3, images.url(QString::fromLatin1(paths[row - 2])).toStdString());
        book->sheet(0).set_cell_text(7, 3, images.url(QStringLiteral("/login")).toStdString());
        if (!book->save(failing_book.toStdString())) return 1;
    }
    DialogHooks::set_picker([&failing_book](const norvelle::app::PickerRequest&) { return failing_book; });
    file_btn->click();
    DialogHooks::answer_next_dialog([](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        save(box, "22_completion_dialog_with_failures.png");
        click(box, QStringLiteral("取消"));
    });
    start_btn->click();
    wait_for_job(start_btn);
    save(window, "23_main_window_after_failures.png");

    // A run stopped while its third picture stalls.
    const QString running_book = scratch.filePath("进行中 商品表.xlsx");
    {
        auto book = norvelle::xlsx::Workbook::load(workbook.toStdString());
        if (!book) return 1;
        for (std::uint32_t row = 2; row <= 6; ++row)
            book->sheet(0).set_cell_text(row, 3, images.url(QStringLiteral("/%1.png").arg(row - 1)).toStdString());
        if (!book->save(running_book.toStdString())) return 1;
    }
    DialogHooks::set_picker([&running_book](const norvelle::app::PickerRequest&) { return running_book; });
    file_btn->click();
    start_btn->click();
    // Two pictures placed, as the bar shows them, and the third one stalled.
    auto* bar = window.findChild<QProgressBar*>("progress_bar");
    QDeadlineTimer running_deadline(60000);
    while (!(bar && bar->value() == 2 && bar->maximum() == 5 && images.stalled()) && !running_deadline.hasExpired())
        QTest::qWait(50);
    save(window, "11_main_window_running.png");
    DialogHooks::answer_next_dialog([](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        save(box, "12_stop_question.png");
        click(box, QStringLiteral("停止"));
    });
    DialogHooks::answer_next_dialog([](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        save(box, "13_stopped_dialog.png");
        click(box, QStringLiteral("取消"));
    });
    if (auto* stop_btn = window.findChild<QPushButton*>("stop_btn")) stop_btn->click();
    wait_for_job(start_btn);
    save(window, "14_main_window_after_stop.png");

    DialogHooks::answer_next_dialog([](QDialog& dialog) {
        auto& box = static_cast<QMessageBox&>(dialog);
        save(box, "8_tutorial_dialog.png");
        click(box, QStringLiteral("图文教程"));
    });
    tutorial_btn->click();
    if (auto* support = window.findChild<QWidget*>("support_group")) save(*support, "9_support_panel.png");
    // Everything the window holds, also what a small screen scrolls to.
    if (auto* scroll = window.findChild<QScrollArea*>("scroll_area")) save(*scroll->widget(), "10_window_contents.png");

    // 图片来源 by product code: the folder's rows, then the pattern's.
    if (auto* source = window.findChild<QComboBox*>("image_source_combo")) {
        source->setCurrentIndex(1);
        if (auto* folder = window.findChild<QLineEdit*>("image_folder_path"))
            folder->setText(QStringLiteral("D:\\商品图片\\2027 春季新品"));
        QTest::qWait(100);
        save(window, "15_main_window_image_folder.png");
        source->setCurrentIndex(2);
        if (auto* pattern = window.findChild<QLineEdit*>("url_template_edit"))
            pattern->setText(QStringLiteral("https://img.example.com/sku/{货号}.jpg"));
        QTest::qWait(100);
        save(window, "16_main_window_url_template.png");
        if (auto* scroll = window.findChild<QScrollArea*>("scroll_area"))
            save(*scroll->widget(), "17_window_contents_url_template.png");
        source->setCurrentIndex(0);
    }

    // Cells of several addresses side by side, with pictures that stay with their rows: the
    // choices made, then each list open (the in-cell placements greyed beside 全部并排显示).
    auto* placement = window.findChild<QComboBox*>("placement_combo");
    auto* several = window.findChild<QComboBox*>("several_links_combo");
    if (placement && several) {
        placement->setCurrentIndex(placement->findData(QStringLiteral("floating-sized")));
        several->setCurrentIndex(several->findData(QStringLiteral("all")));
        QTest::qWait(100);
        save(window, "24_main_window_gallery.png");
        for (const auto& [box, name] : {std::pair{several, "25_several_links_list.png"}, std::pair{placement, "26_placement_list.png"}}) {
            box->showPopup();
            QTest::qWait(200);
            save(*box->view()->window(), name);
            box->hidePopup();
        }
        placement->setCurrentIndex(0);
        several->setCurrentIndex(0);
    }

    // 工具 > 图片导出与转换 on a copy of the workbook with three floating pictures: as it opens,
    // its conversion fields, an export by 商品名称 with its completion dialog.
    const QString picture_book = scratch.filePath("带图片 商品表.xlsx");
    {
        auto book = norvelle::xlsx::Workbook::load(workbook.toStdString());
        if (!book) return 1;
        QImage image(60, 40, QImage::Format_RGB32);
        image.fill(QColor("#2980B9"));
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        const QByteArray png = buffer.data();
        for (std::uint32_t row = 2; row <= 4; ++row) {
            std::vector<std::uint8_t> bytes(png.begin(), png.end());
            bytes.push_back(0);  // distinct bytes for each picture, the same image
            bytes.back() = static_cast<std::uint8_t>(row);
            if (!book->sheet(0).add_picture_from_bytes({row, 3}, std::move(bytes), {60, 40, "商品图"})) return 1;
        }
        if (!book->save(picture_book.toStdString())) return 1;
    }
    DialogHooks::set_picker([&picture_book](const norvelle::app::PickerRequest&) { return picture_book; });
    file_btn->click();
    DialogHooks::answer_next_dialog([](QDialog& dialog) {
        QTest::qWait(100);
        save(dialog, "18_picture_tools.png");
        auto* start = dialog.findChild<QPushButton*>("picture_start_btn");
        if (auto* convert = dialog.findChild<QAbstractButton*>("convert_radio")) convert->click();
        QTest::qWait(100);
        save(dialog, "19_picture_tools_convert.png");
        if (auto* exporting = dialog.findChild<QAbstractButton*>("export_radio")) exporting->click();
        if (auto* column = dialog.findChild<QLineEdit*>("name_column_edit")) column->setText(QStringLiteral("商品名称"));
        DialogHooks::answer_next_dialog([](QDialog& done) {
            auto& box = static_cast<QMessageBox&>(done);
            save(box, "20_picture_export_done.png");
            click(box, QStringLiteral("取消"));
        });
        if (start) {
            start->click();
            wait_for_job(start);
        }
        save(dialog, "21_picture_tools_after_export.png");
        dialog.reject();
    });
    if (auto* action = window.findChild<QAction*>("picture_tools_action")) {
        action->trigger();
    } else {
        std::fprintf(stderr, "norvelle-screenshots: no 工具 menu\n");
        ++failures;
    }

    if (DialogHooks::pending_dialog_answers() != 0) {
        std::fprintf(stderr, "norvelle-screenshots: some dialogs never appeared\n");
        ++failures;
    }
    window.close();
    return failures == 0 ? 0 : 1;
}
