#include "gui/proxy/proxy_editor_dialog.h"

#include "common/app_error.h"

#include "accounts/account_service.h"
#include "accounts/proxy_manager_model.h"
#include "common/text.h"
#include "gui/widgets/screen_fit.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/text.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvane {

namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

// The minimum height reserves room in advance, so that a longer text set later, as the type hint
// gets, moves the widgets below it less. The text can be selected with the mouse for copying.
QLabel* box_label(const QString& text, const char* style, int least_height) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setMinimumHeight(least_height);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setStyleSheet(QString::fromLatin1(style));
    return label;
}

}  // namespace

ProxyEditorDialog::ProxyEditorDialog(AccountService& service, std::optional<ProxyEndpoint> proxy, Prompt& prompt,
                                     QWidget* parent)
    : QDialog(parent), service_(service), proxy_(std::move(proxy)), prompt_(prompt) {
    setModal(true);
    setObjectName(QStringLiteral("root"));
    const bool editing = proxy_.has_value();
    setWindowTitle(editing ? QStringLiteral("编辑代理IP") : QStringLiteral("新增代理IP"));
    fit_to_screen(this, QSize(1040, 800), QSize(960, 760));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(28, 24, 28, 24);
    outer->setSpacing(14);
    // On a short screen the fields scroll; the buttons stay in view.
    QVBoxLayout* layout = add_scrolling_body(outer);
    layout->setSpacing(14);
    heading = new QLabel(editing ? QStringLiteral("编辑代理IP") : QStringLiteral("粘贴一条代理即可完成"));
    heading->setObjectName(QStringLiteral("title"));
    layout->addWidget(heading);
    auto* note = new QLabel(u8(PROXY_EDITOR_NOTE));
    note->setObjectName(QStringLiteral("muted"));
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* box = new QGroupBox(QStringLiteral("代理信息"));
    box->setMinimumHeight(380);
    auto* fields = new QVBoxLayout(box);
    fields->setSpacing(10);
    auto* proxy_label = new QLabel(QStringLiteral("代理地址"));
    fields->addWidget(proxy_label);
    proxy_edit = new QLineEdit;
    proxy_edit->setEchoMode(QLineEdit::Password);
    proxy_edit->setMinimumHeight(60);
    proxy_edit->setAccessibleName(QStringLiteral("代理地址"));
    proxy_label->setBuddy(proxy_edit);
    proxy_edit->setPlaceholderText(editing ? qs(stored_proxy_placeholder(*proxy_))
                                           : u8(PROXY_EDITOR_TEXT_PLACEHOLDER));
    fields->addWidget(proxy_edit);
    type_hint = box_label(editing ? qs(stored_proxy_type_hint(*proxy_)) : u8(PROXY_HINT_WAITING),
                          "background: #eef5ff; color: #2f4a6d; border: 1px solid #d6e6fb; border-radius: 8px; "
                          "padding: 10px 14px;",
                          84);
    type_hint->setAccessibleName(QStringLiteral("代理类型"));
    fields->addWidget(type_hint);
    auto* name_label = new QLabel(QStringLiteral("备注名称"));
    fields->addWidget(name_label);
    name_edit = new QLineEdit(editing ? qs(proxy_->name) : QString());
    name_edit->setMinimumHeight(60);
    name_edit->setPlaceholderText(u8(PROXY_EDITOR_NAME_PLACEHOLDER));
    name_edit->setAccessibleName(QStringLiteral("备注名称"));
    name_label->setBuddy(name_edit);
    fields->addWidget(name_edit);
    fields->addStretch();
    layout->addWidget(box);

    auto* notice = box_label(u8(PROXY_EDITOR_NOTICE),
                             "background: #fff8e6; color: #7a5a12; border: 1px solid #f5dfa6; border-radius: 8px; "
                             "padding: 12px 14px;",
                             124);
    notice->setAccessibleName(QStringLiteral("保存说明"));
    layout->addWidget(notice);
    layout->addStretch();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_button = new QPushButton(QStringLiteral("取消"));
    cancel_button->setMinimumWidth(100);
    save_button = new QPushButton(QStringLiteral("保存代理IP"));
    save_button->setObjectName(QStringLiteral("primary"));
    save_button->setMinimumWidth(150);
    // Enter in either field saves; Esc cancels.
    cancel_button->setAutoDefault(false);
    save_button->setDefault(true);
    for (auto* button : {cancel_button, save_button}) button->setAccessibleName(button->text());
    buttons->addWidget(cancel_button);
    buttons->addWidget(save_button);
    outer->addLayout(buttons);

    connect(proxy_edit, &QLineEdit::textChanged, this, &ProxyEditorDialog::refresh_proxy_type_hint);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_button, &QPushButton::clicked, this, &ProxyEditorDialog::save_proxy);
}

// A text without a hint of its own leaves the label as it was, so the box never goes blank during
// typing.
void ProxyEditorDialog::refresh_proxy_type_hint(const QString& text) {
    if (const auto hint = proxy_type_hint(text.toStdString())) type_hint->setText(qs(*hint));
}

void ProxyEditorDialog::save_proxy() {
    const ProxyDraft draft = draft_proxy(proxy_, proxy_edit->text().toStdString(), name_edit->text().toStdString());
    if (!draft.refusal_title.empty()) {
        prompt_.warning(this, qs(draft.refusal_title), qs(draft.refusal_text));
        return;
    }
    try {
        service_.save_proxy(draft.record, draft.password);
    } catch (const std::exception& error) {
        prompt_.warning(this, QStringLiteral("保存失败"), qs(operator_message(error)));
        return;
    }
    // The record as the service stored it (normalised, results carried over
    // or reset).
    saved_proxy = draft.record;
    for (const ProxyEndpoint& stored : service_.store().proxies()) {
        if (stored.proxy_id == draft.record.proxy_id) saved_proxy = stored;
    }
    accept();
}

}  // namespace orvane
