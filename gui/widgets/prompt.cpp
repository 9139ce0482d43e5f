#include "gui/widgets/prompt.h"

#include <QDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace orvane {

Prompt::~Prompt() = default;

void Prompt::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void Prompt::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void Prompt::critical(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

bool Prompt::question(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

std::optional<QString> Prompt::text_input(QWidget* parent, const QString& title, const QString& label,
                                          const QString& initial) {
    bool ok = false;
    QString value = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
    if (!ok) return std::nullopt;
    return value;
}

std::optional<int> Prompt::choose_item(QWidget* parent, const QString& title, const QString& label,
                                       const QStringList& items, int current) {
    bool ok = false;
    QString value = QInputDialog::getItem(parent, title, label, items, current, false, &ok);
    if (!ok) return std::nullopt;
    int index = items.indexOf(value);
    if (index < 0) return std::nullopt;
    return index;
}

int Prompt::exec_dialog(QDialog* dialog) { return dialog->exec(); }

Prompt& default_prompt() {
    static Prompt prompt;
    return prompt;
}

}  // namespace orvane
