#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QDialog;
class QWidget;

namespace orvane {

// Every message box, input box and modal dialog of the window goes through
// one Prompt, so that a test can answer them without a modal loop.
class Prompt {
public:
    virtual ~Prompt();

    virtual void information(QWidget* parent, const QString& title, const QString& text);
    virtual void warning(QWidget* parent, const QString& title, const QString& text);
    virtual void critical(QWidget* parent, const QString& title, const QString& text);
    // Yes/No question; true for Yes.
    virtual bool question(QWidget* parent, const QString& title, const QString& text);
    // A one-line text input; nothing when cancelled.
    virtual std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& label,
                                              const QString& initial);
    // A non-editable choice; the chosen index, nothing when cancelled.
    virtual std::optional<int> choose_item(QWidget* parent, const QString& title, const QString& label,
                                           const QStringList& items, int current);
    // Runs a modal dialog and returns its result code.
    virtual int exec_dialog(QDialog* dialog);
};

// The prompt used when a caller passes none.
Prompt& default_prompt();

}  // namespace orvane
