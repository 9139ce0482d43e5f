#pragma once

#include "gui/widgets/prompt.h"
#include "store/records.h"

#include <QDialog>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace orvane {

class AccountService;

// One proxy profile from one pasted line and a remark name. The pasted text
// is masked like a password; the stored password never comes back into the
// dialog.
class ProxyEditorDialog : public QDialog {
    Q_OBJECT
public:
    // No `proxy`: a new profile.
    ProxyEditorDialog(AccountService& service, std::optional<ProxyEndpoint> proxy, Prompt& prompt,
                      QWidget* parent = nullptr);

    void refresh_proxy_type_hint(const QString& text);
    // Saves through the account service and accepts; on a refusal the
    // dialog stays open with the reason shown.
    void save_proxy();

    // The stored record once the dialog was accepted.
    std::optional<ProxyEndpoint> saved_proxy;

    QLabel* heading = nullptr;
    QLineEdit* proxy_edit = nullptr;
    QLabel* type_hint = nullptr;
    QLineEdit* name_edit = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* save_button = nullptr;

private:
    AccountService& service_;
    std::optional<ProxyEndpoint> proxy_;
    Prompt& prompt_;
};

}  // namespace orvane
