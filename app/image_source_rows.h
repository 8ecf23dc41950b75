#pragma once
// The rows of 设置 that choose where the pictures come from: 图片来源 (the
// addresses in the cells, a local folder by product code, or an address
// pattern by product code), the folder with its picker, the pattern, and the
// code and target columns. Only the rows of the chosen source are shown, so
// the window keeps its size until a code source is picked.
#include <QMap>
#include <QObject>
#include <QString>

class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

class ImageSourceRows : public QObject {
    Q_OBJECT

public:
    // Adds its rows to the end of `form`; `parent` is the window the picker opens over.
    ImageSourceRows(QFormLayout* form, QWidget* parent);

    // What is missing for the chosen source ("请选择图片文件夹"); empty when nothing is.
    QString problem() const;
    // The job's parameters for the chosen source; none for the cells' addresses.
    void add_params(QMap<QString, QString>& params) const;

    void pick_folder();

private:
    void show_source_rows();

    QWidget* parent_;
    QComboBox* source_combo_ = nullptr;  // "cells", "folder" or "template" as item data
    QLabel* folder_label_ = nullptr;  // 文件夹 or 链接模板
    QWidget* folder_row_ = nullptr;
    QLineEdit* folder_edit_ = nullptr;
    QPushButton* folder_btn_ = nullptr;
    QLineEdit* template_edit_ = nullptr;
    QLabel* columns_label_ = nullptr;
    QWidget* columns_row_ = nullptr;
    QLineEdit* code_column_edit_ = nullptr;
    QLineEdit* target_column_edit_ = nullptr;
};
