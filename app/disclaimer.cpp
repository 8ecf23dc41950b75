#include "app/disclaimer.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

#include "app/dialog_fit.h"
#include "app/resources.h"
#include "common/clock.h"
#include "common/log.h"

namespace norvelle::app {
namespace {

// The box's minimum width; its text wraps at the second and scrolls when the
// screen leaves less than the third beside the title bar, buttons and check box.
constexpr int DISCLAIMER_MIN_WIDTH = 600;
constexpr int DISCLAIMER_TEXT_WIDTH = 520;
constexpr int DISCLAIMER_RESERVED_HEIGHT = 230;

bool json_truth(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Bool: return value.toBool();
        case QJsonValue::Double: return value.toDouble() != 0.0;
        case QJsonValue::String: return !value.toString().isEmpty();
        case QJsonValue::Array: return !value.toArray().isEmpty();
        case QJsonValue::Object: return !value.toObject().isEmpty();
        default: return false;  // null, or the member is missing
    }
}

void log_read_failure(const QString& error) {
    log::error(("读取免责声明配置失败: " + error).toStdString());
}

const char* const DISCLAIMER_HTML =
    "<h3>免责声明</h3>"
    "<h4>用户责任</h4>"
    "<p>本工具为纯本地数据处理软件，不提供、不存储、不解析任何第三方链接内容。"
    "用户须确保所提供的链接及下载行为符合以下要求：</p>"
    "<ul>"
    "<li>用户对链接内容拥有合法授权或使用权；</li>"
    "<li>不违反任何国家或地区的法律法规（包括但不限于著作权法、数据隐私及网络安全相关法律）；</li>"
    "<li>不将本工具用于任何非法用途，例如传播恶意软件或盗版内容。</li>"
    "</ul>"
    "<h4>工具限制</h4>"
    "<ul>"
    "<li>本工具仅提供自动化下载功能，不提供代理、解析或内容审核服务；</li>"
    "<li>开发者无法控制用户所提供的链接，对所下载内容的合法性、安全性及完整性不承担任何责任；</li>"
    "<li>因网络原因、链接失效或目标服务器限制导致的下载失败或数据损坏，开发者不承担责任。</li>"
    "</ul>"
    "<h4>风险自担</h4>"
    "<p>使用本工具所产生的一切直接或间接后果（包括但不限于法律纠纷、数据泄露、系统损坏）均由用户自行承担。"
    "建议用户在使用前自行评估风险并备份数据。</p>"
    "<h4>禁止用途</h4>"
    "<p>不得将本工具用于以下用途：</p>"
    "<ul>"
    "<li>攻击或侵入他人的服务器或网络；</li>"
    "<li>下载或传播违法、侵权或淫秽色情内容；</li>"
    "<li>违反《中华人民共和国计算机信息系统安全保护条例》等法律法规的行为。</li>"
    "</ul>"
    "<h4>免责范围</h4>"
    "<p>因用户滥用本工具给用户自身造成的损失或引起的第三方索赔，开发者概不负责；"
    "用户违反本声明的，开发者保留追究其法律责任的权利。</p>"
    "<p><b>继续使用本工具即视为已阅读并同意以上条款。</b></p>";

}  // namespace

QString disclaimer_config_path() {
    return QDir(resource_dir()).filePath(QStringLiteral("disclaimer_config.json"));
}

QString user_disclaimer_config_path() {
    return QDir(user_config_dir()).filePath(QStringLiteral("disclaimer_config.json"));
}

namespace {

// True when the record at `path` holds an acceptance; a missing file is "no", silently.
bool record_accepts(const QString& path) {
    if (!QFileInfo::exists(path)) return false;

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        log_read_failure(file.errorString());
        return false;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        log_read_failure(file.errorString());
        return false;
    }
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        log_read_failure(parse_error.errorString() + QStringLiteral(" (offset %1)").arg(parse_error.offset));
        return false;
    }
    if (!document.isObject()) {
        log_read_failure(QStringLiteral("the top level is not a JSON object"));
        return false;
    }
    return json_truth(document.object().value(QStringLiteral("disclaimer_accepted")));
}

bool write_record(const QString& path, const QByteArray& content, QString* error) {
    // A temporary file renamed over the old one: an interrupted write never
    // leaves half a record behind.
    QSaveFile file(path);
    // A folder that takes no new files may still hold a writable record:
    // then it is overwritten in place.
    file.setDirectWriteFallback(true);
    if (file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit()) return true;
    *error = file.errorString();
    return false;
}

}  // namespace

bool check_disclaimer_agreement() {
    if (record_accepts(disclaimer_config_path())) return true;
    // Where the program's folder took no record, the user's own folder holds it.
    const QString user_record = user_disclaimer_config_path();
    return user_record != disclaimer_config_path() && record_accepts(user_record);
}

void save_disclaimer_agreement() {
    const std::string accept_time = clock::format_local_now("%Y-%m-%d %H:%M:%S");
    // Written by hand: the layout (member order, two-space indent, no final
    // line break) is part of the record's format.
    const QByteArray content = QByteArray("{\n  \"disclaimer_accepted\": true,\n  \"accept_time\": \"") +
                               QByteArray::fromStdString(accept_time) + QByteArray("\"\n}");

    QString error;
    if (write_record(disclaimer_config_path(), content, &error)) return;
    // Installed under Program Files, the program's folder takes no new file:
    // the record goes to the user's own configuration folder instead.
    const QString user_record = user_disclaimer_config_path();
    QString user_error;
    if (QDir().mkpath(QFileInfo(user_record).absolutePath()) && write_record(user_record, content, &user_error)) {
        log::info(("免责声明配置已保存到: " + display_path(user_record)).toStdString());
        return;
    }
    log::error(("保存免责声明配置失败: " + error).toStdString());
}

}  // namespace norvelle::app

DisclaimerDialog::DisclaimerDialog(QWidget* parent) : QMessageBox(parent) {
    setWindowTitle(QStringLiteral("免责声明"));
    setIcon(QMessageBox::Warning);
    setTextFormat(Qt::RichText);
    setText(QString::fromUtf8(norvelle::app::DISCLAIMER_HTML));

    checkbox_ = new QCheckBox(QStringLiteral("我已阅读并同意以上免责声明"));
    checkbox_->setObjectName(QStringLiteral("checkbox"));
    checkbox_->setStyleSheet(QStringLiteral("font-weight: bold; color: #E74C3C;"));

    addButton(QStringLiteral("不同意"), QMessageBox::RejectRole);
    accept_button_ = addButton(QStringLiteral("同意"), QMessageBox::AcceptRole);
    accept_button_->setObjectName(QStringLiteral("accept_button"));
    setDefaultButton(accept_button_);

    setStyleSheet(QStringLiteral(
        "QMessageBox { min-width: 600px; min-height: 400px; }"
        "QMessageBox QLabel { font-size: 12px; padding: 10px; }"
        "QMessageBox QPushButton { font-size: 12px; min-width: 80px; min-height: 30px; margin: 8px; }"));
}

// Until a run places it in the box, the check box has no parent to delete it.
DisclaimerDialog::~DisclaimerDialog() {
    if (!checkbox_placed_) delete checkbox_;
}

int DisclaimerDialog::exec() {
    if (!checkbox_placed_) {
        checkbox_placed_ = true;
        norvelle::app::make_message_box_text_scroll(*this, norvelle::app::DISCLAIMER_TEXT_WIDTH,
                                                    norvelle::app::DISCLAIMER_RESERVED_HEIGHT);
        norvelle::app::set_message_box_min_width(*this, norvelle::app::DISCLAIMER_MIN_WIDTH);
        auto* holder = new QWidget;
        auto* holder_layout = new QVBoxLayout(holder);
        holder_layout->setContentsMargins(10, 10, 10, 10);
        holder_layout->addWidget(checkbox_);
        // The message box's grid already holds the button row, so a new last
        // row puts the check box below the buttons.
        if (auto* grid = qobject_cast<QGridLayout*>(layout()))
            grid->addWidget(holder, grid->rowCount(), 0, 1, grid->columnCount());
        else
            layout()->addWidget(holder);
        connect(checkbox_, &QCheckBox::stateChanged, accept_button_,
                [this](int state) { accept_button_->setEnabled(state == Qt::Checked); });
    }
    accept_button_->setEnabled(checkbox_->isChecked());

    QMessageBox::exec();
    const int result = clickedButton() == accept_button_ ? QDialog::Accepted : QDialog::Rejected;
    if (result == QDialog::Accepted) norvelle::app::save_disclaimer_agreement();
    return result;
}
