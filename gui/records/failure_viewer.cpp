/*
 * Shows the screenshot kept for a failed record together with a summary, the page address and the
 * time of capture. The constructor loads the picture once into `source_`, and a null `source_`
 * then stands for an unreadable file throughout: an error text takes the picture's place, the open
 * button is disabled and `rescale` does nothing. Showing or resizing the dialog leads to
 * `rescale`, which fits a fresh copy of the source into the label.
 */
#include "gui/records/failure_viewer.h"

#include "common/app_info.h"
#include "gui/widgets/text.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace fs = std::filesystem;

namespace orvane {

// Gives one line with account and time, and a second only if a stage or a reason is known. Stage
// "登录" with reason "超时" becomes "失败原因：【登录】超时"; without a stage the brackets are left out.
QString failure_viewer_summary(const std::string& account_name, const std::string& created_at,
                               const std::string& failure_stage, const std::string& failure_reason) {
    QStringList lines;
    // Both values go into one `arg` call, which replaces the markers in a single pass. Chained
    // calls would also replace a "%2" that happened to be part of the account name.
    lines << QStringLiteral("账号：%1　　时间：%2").arg(qs(account_name), qs(created_at));
    if (!failure_stage.empty() || !failure_reason.empty()) {
        QString reason = qs(failure_reason);
        if (!failure_stage.empty()) reason = QStringLiteral("【%1】%2").arg(qs(failure_stage), reason);
        lines << QStringLiteral("失败原因：%1").arg(reason);
    }
    return lines.join(QLatin1Char('\n'));
}

FailureViewer::FailureViewer(const FailurePicture& picture, const QString& summary, QWidget* parent)
    : QDialog(parent), picture_(picture) {
    setWindowTitle(QStringLiteral("失败截图 - 记录 %1").arg(picture_.record_id));
    setMinimumSize(640, 480);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(12);

    summary_label = new QLabel(summary);
    summary_label->setWordWrap(true);
    summary_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    summary_label->setStyleSheet(QStringLiteral("color: #4a5264; font-size: 15px;"));
    summary_label->setAccessibleName(QStringLiteral("失败记录"));
    layout->addWidget(summary_label);

    picture_label = new QLabel;
    picture_label->setAlignment(Qt::AlignCenter);
    picture_label->setMinimumSize(320, 200);
    // The label takes whatever space the layout gives it. Otherwise each scaled pixmap would
    // change its size hint and so feed back into the layout that determines the scaling.
    picture_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    picture_label->setFrameShape(QFrame::StyledPanel);
    picture_label->setStyleSheet(QStringLiteral("background: #eef0f4;"));
    picture_label->setAccessibleName(QStringLiteral("失败时的页面截图"));
    if (!source_.load(qs(path_text(picture_.picture))) || source_.isNull()) {
        // Leaves `source_` null for certain, as the open button and `rescale` go by that alone.
        source_ = QPixmap();
        picture_label->setText(QStringLiteral("截图文件无法读取：%1").arg(qs(path_text(picture_.picture))));
        picture_label->setWordWrap(true);
    } else {
        picture_label->setToolTip(QStringLiteral("%1 × %2 像素").arg(source_.width()).arg(source_.height()));
    }
    layout->addWidget(picture_label, 1);

    auto* url_row = new QHBoxLayout;
    url_row->setSpacing(10);
    auto* url_label = new QLabel(QStringLiteral("页面地址"));
    url_field = new QLineEdit(qs(picture_.url));
    url_field->setReadOnly(true);
    url_field->setPlaceholderText(QStringLiteral("截图时未能读取页面地址"));
    url_field->setAccessibleName(QStringLiteral("页面地址"));
    // A long address shows its beginning, with the host, and not its end.
    url_field->setCursorPosition(0);
    url_label->setBuddy(url_field);
    url_row->addWidget(url_label);
    url_row->addWidget(url_field, 1);
    layout->addLayout(url_row);

    auto* buttons = new QHBoxLayout;
    // The label is added even when empty: its stretch is what pushes the buttons to the right.
    auto* captured = new QLabel(picture_.captured_at.empty() ? QString()
                                                             : QStringLiteral("截图时间：%1").arg(qs(picture_.captured_at)));
    captured->setObjectName(QStringLiteral("muted"));
    buttons->addWidget(captured, 1);
    copy_button = new QPushButton(QStringLiteral("复制地址"));
    open_button = new QPushButton(QStringLiteral("打开图片"));
    close_button = new QPushButton(QStringLiteral("关闭"));
    close_button->setObjectName(QStringLiteral("primary"));
    for (auto* button : {copy_button, open_button, close_button}) {
        button->setAccessibleName(button->text());
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    // Looking is all this dialog is for: Enter closes it like Esc.
    close_button->setDefault(true);
    copy_button->setEnabled(!picture_.url.empty());
    open_button->setEnabled(!source_.isNull());
    layout->addLayout(buttons);

    connect(copy_button, &QPushButton::clicked, this, &FailureViewer::copy_url);
    connect(open_button, &QPushButton::clicked, this, &FailureViewer::open_picture);
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);

    // Room for a 1280-pixel picture at half size and more, within the screen.
    QSize wanted(1000, 760);
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen()) {
        // On a screen with 1024 × 768 available, nine tenths are 922 × 691 and the dialog opens at
        // that size; on a large screen 1000 × 760 stands. The minimum size is applied last and so
        // wins on a very small screen.
        const QSize room = screen->availableGeometry().size() * 0.9;
        wanted = wanted.boundedTo(room).expandedTo(minimumSize());
    }
    resize(wanted);
}

// An empty function brings back the default, which hands the file to the desktop's own viewer.
void FailureViewer::set_file_opener(std::function<void(const fs::path&)> open_file) {
    open_file_ = std::move(open_file);
}

void FailureViewer::copy_url() {
    if (picture_.url.empty()) return;
    QGuiApplication::clipboard()->setText(qs(picture_.url));
    // The changed button text is the only sign that the copy took place.
    copy_button->setText(QStringLiteral("已复制"));
}

void FailureViewer::open_picture() {
    std::error_code ignored;
    // Checked again at each click, since the file may have gone after it was loaded. With the
    // error code argument a failed check counts as "not a file" instead of throwing.
    if (!fs::is_regular_file(picture_.picture, ignored)) return;
    if (open_file_) {
        open_file_(picture_.picture);
    } else {
        QDesktopServices::openUrl(QUrl::fromLocalFile(qs(path_text(picture_.picture))));
    }
}

void FailureViewer::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    rescale();
}

// Also fits the picture when the dialog opens, so the first view does not depend on a later
// resize.
void FailureViewer::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    rescale();
}

void FailureViewer::rescale() {
    if (source_.isNull()) return;
    // The contents rectangle leaves out the label's frame, so the picture is not cut at its edges.
    const QSize room = picture_label->contentsRect().size();
    if (room.width() <= 0 || room.height() <= 0) return;
    // Never enlarged: a small picture stays sharp.
    const QSize target = source_.size().boundedTo(room);
    // Scales from the untouched source each time; scaling the pixmap already shown would lose more
    // detail with every resize.
    picture_label->setPixmap(source_.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace orvane
