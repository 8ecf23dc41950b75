/*
 * Builds the form rows for the picture source and turns what they hold into job parameters. The
 * item data of the source box ("cells", "folder" or "template") steers everything:
 * show_source_rows() reads it to decide which rows are visible, problem() to decide which fields
 * must be filled, and add_params() to decide what is sent. No copy of the choice is kept, so the
 * three read the same current state. A caller asks problem() first and collects the parameters
 * once it returns an empty text.
 */
#include "app/image_source_rows.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/dialog_hooks.h"
#include "app/resources.h"
#include "app/settings.h"
#include "app/widget_names.h"

using norvelle::app::DialogHooks;
using norvelle::app::PickerRequest;
using norvelle::app::named;

namespace {

// A row of widgets side by side, without margins of its own.
QWidget* row_of(std::initializer_list<std::pair<QWidget*, int>> parts) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // Stretch 0 leaves a widget at its preferred width; the widgets with stretch 1 share what
    // remains.
    for (const auto& [widget, stretch] : parts) layout->addWidget(widget, stretch);
    return row;
}

}  // namespace

ImageSourceRows::ImageSourceRows(QFormLayout* form, QWidget* parent) : QObject(parent), parent_(parent) {
    source_combo_ = named(new QComboBox, "image_source_combo");
    // The second text is the key that the methods below compare, and for the two code sources it
    // is also sent as "image_source". The shown text can be reworded freely; a key must change in
    // all those places together.
    source_combo_->addItem(QStringLiteral("单元格中的链接"), QStringLiteral("cells"));
    source_combo_->addItem(QStringLiteral("本地文件夹 (按货号)"), QStringLiteral("folder"));
    source_combo_->addItem(QStringLiteral("链接模板 (按货号)"), QStringLiteral("template"));
    source_combo_->setCurrentIndex(0);

    folder_edit_ = named(new QLineEdit, "image_folder_path");
    folder_edit_->setPlaceholderText(QStringLiteral("以货号命名的图片所在的文件夹"));
    folder_btn_ = named(new QPushButton(QStringLiteral("选择文件夹")), "image_folder_btn");
    template_edit_ = named(new QLineEdit, "url_template_edit");
    template_edit_->setPlaceholderText(QStringLiteral("https://img.example.com/sku/{货号}.jpg"));
    template_edit_->setToolTip(QStringLiteral("{货号} 或 {B} 换成该行货号列或 B 列的文字"));
    // One row for the folder or the pattern, whichever the source needs.
    folder_row_ = row_of({{folder_edit_, 1}, {folder_btn_, 0}, {template_edit_, 1}});
    folder_label_ = new QLabel;

    code_column_edit_ = named(new QLineEdit(QStringLiteral("货号")), "code_column_edit");
    code_column_edit_->setToolTip(QStringLiteral("货号所在的列: 第 1 行的表头文字或列字母"));
    target_column_edit_ = named(new QLineEdit, "target_column_edit");
    target_column_edit_->setPlaceholderText(QStringLiteral("新建“图片”列"));
    target_column_edit_->setToolTip(QStringLiteral("图片放在哪一列: 表头文字或列字母；留空则在已用区域右边新建一列“图片”"));
    // Wide enough for its hint, whatever the other fields take.
    target_column_edit_->setMinimumWidth(
        target_column_edit_->fontMetrics().horizontalAdvance(target_column_edit_->placeholderText()) + 16);
    columns_row_ = row_of({{code_column_edit_, 1}, {new QLabel(QStringLiteral("图片列")), 0}, {target_column_edit_, 1}});
    columns_label_ = new QLabel(QStringLiteral("货号列"));

    // The rows of a code source sit in a grid of their own beside 图片来源: a
    // hidden row there takes no room, so the window is as before until one is chosen.
    auto* block = new QWidget;
    auto* grid = new QGridLayout(block);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(source_combo_, 0, 0, 1, 2);
    grid->addWidget(folder_label_, 1, 0);
    grid->addWidget(folder_row_, 1, 1);
    grid->addWidget(columns_label_, 2, 0);
    grid->addWidget(columns_row_, 2, 1);
    grid->setColumnStretch(1, 1);
    // The label stays level with the choice above the rows it opens.
    auto* label = new QLabel(QStringLiteral("图片来源"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Half the height difference as top margin puts the label's text level with the box: a box 24
    // pixels high and a label of 16 give (24 - 16) / 2 = 4.
    label->setContentsMargins(0, (source_combo_->sizeHint().height() - label->sizeHint().height()) / 2, 0, 0);
    form->addRow(label, block);

    connect(source_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { show_source_rows(); });
    connect(folder_btn_, &QPushButton::clicked, this, &ImageSourceRows::pick_folder);
    // The source was set before the signal was connected, so the starting rows have to be hidden
    // by hand here.
    show_source_rows();
}

// Folder and pattern share one row, so visibility is set on two levels: the row appears for either
// source, then its parts are switched so that one source shows the folder field with its button
// and the other the pattern field alone. Text in a hidden field is kept and comes back when its
// source is chosen again.
void ImageSourceRows::show_source_rows() {
    const QString source = source_combo_->currentData().toString();
    const bool folder = source == QLatin1String("folder");
    const bool pattern = source == QLatin1String("template");
    folder_label_->setText(pattern ? QStringLiteral("链接模板") : QStringLiteral("文件夹"));
    folder_label_->setVisible(folder || pattern);
    folder_row_->setVisible(folder || pattern);
    folder_edit_->setVisible(folder);
    folder_btn_->setVisible(folder);
    template_edit_->setVisible(pattern);
    columns_label_->setVisible(folder || pattern);
    columns_row_->setVisible(folder || pattern);
}

void ImageSourceRows::pick_folder() {
    PickerRequest request;
    request.kind = PickerRequest::Kind::ExistingDirectory;
    request.parent = parent_;
    request.caption = QStringLiteral("选择图片文件夹");
    // Reopens at the folder already entered; with an empty field it starts in the folder last used
    // elsewhere in the window.
    request.start_dir = folder_edit_->text().isEmpty() ? norvelle::app::last_folder() : folder_edit_->text();
    const QString dir = DialogHooks::pick(request);
    // Cancelling keeps the folder entered before.
    if (dir.isEmpty()) return;
    folder_edit_->setText(norvelle::app::display_path(dir));
}

// Reports the first gap found, the source's own field before the code column. With "folder" chosen
// and both fields blank, the folder is asked for first. Fields count as empty when they hold
// nothing but spaces. An empty target column is no gap, since it asks for a new column.
QString ImageSourceRows::problem() const {
    const QString source = source_combo_->currentData().toString();
    if (source == QLatin1String("cells")) return {};
    if (source == QLatin1String("folder") && folder_edit_->text().trimmed().isEmpty())
        return QStringLiteral("请选择图片文件夹");
    if (source == QLatin1String("template") && template_edit_->text().trimmed().isEmpty())
        return QStringLiteral("请填写链接模板");
    if (code_column_edit_->text().trimmed().isEmpty()) return QStringLiteral("请填写货号列");
    return {};
}

void ImageSourceRows::add_params(QMap<QString, QString>& params) const {
    const QString source = source_combo_->currentData().toString();
    // Without an "image_source" entry the parameters describe the plain job on the cells'
    // addresses.
    if (source == QLatin1String("cells")) return;
    params.insert(QStringLiteral("image_source"), source);
    if (source == QLatin1String("folder")) params.insert(QStringLiteral("image_folder"), folder_edit_->text());
    if (source == QLatin1String("template")) params.insert(QStringLiteral("url_template"), template_edit_->text().trimmed());
    params.insert(QStringLiteral("code_column"), code_column_edit_->text());
    // The key is left out rather than sent blank, so its absence is what stands for a new column.
    if (!target_column_edit_->text().trimmed().isEmpty())
        params.insert(QStringLiteral("target_column"), target_column_edit_->text());
}
