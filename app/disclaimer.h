#pragma once
// The first-run disclaimer: its record in the resource directory and its dialog.
#include <QMessageBox>
#include <QString>

class QCheckBox;
class QPushButton;

namespace norvelle::app {

// "disclaimer_config.json" in the resource directory.
QString disclaimer_config_path();
// The same record in the user's configuration folder, written when the
// resource directory takes none and read after it.
QString user_disclaimer_config_path();

// True when an acceptance is recorded in either place; a missing file is silently "no".
bool check_disclaimer_agreement();
// Records the acceptance with the current local time; failures are logged only.
void save_disclaimer_agreement();

}  // namespace norvelle::app

class DisclaimerDialog : public QMessageBox {
    Q_OBJECT

public:
    explicit DisclaimerDialog(QWidget* parent = nullptr);
    ~DisclaimerDialog() override;

    // Places the check box below the buttons, runs the box modally and records
    // the acceptance. Returns QDialog::Accepted exactly when "同意" was clicked.
    int exec() override;

    QCheckBox* checkbox() const { return checkbox_; }
    QPushButton* accept_button() const { return accept_button_; }

private:
    QCheckBox* checkbox_ = nullptr;
    QPushButton* accept_button_ = nullptr;
    bool checkbox_placed_ = false;
};
