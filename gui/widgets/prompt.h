#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QCoreApplication;
class QDialog;
class QInputDialog;
class QWidget;

namespace orvane {

// Which button Enter presses in a Yes/No question. A question that destroys
// something defaults to No, so that a stray Enter keeps the data.
enum class DefaultAnswer { No, Yes };

// Every message box, input box and modal dialog of the window goes through
// one Prompt, so that a test can answer them without a modal loop.
class Prompt {
public:
    virtual ~Prompt();

    virtual void information(QWidget* parent, const QString& title, const QString& text);
    virtual void warning(QWidget* parent, const QString& title, const QString& text);
    virtual void critical(QWidget* parent, const QString& title, const QString& text);
    // Yes/No question; true for Yes.
    virtual bool question(QWidget* parent, const QString& title, const QString& text,
                          DefaultAnswer default_answer = DefaultAnswer::No);
    // A Yes/No question whose buttons say what they do; true for the first.
    // Enter presses the second unless `default_answer` is Yes.
    virtual bool ask(QWidget* parent, const QString& title, const QString& text, const QString& yes_text,
                     const QString& no_text, DefaultAnswer default_answer = DefaultAnswer::No);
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

// The boxes the real prompt shows, built without running them: Chinese
// button texts whatever translation is installed, the program's button
// styles, and a width that holds a sentence on one line.
inline constexpr int PROMPT_MIN_WIDTH = 440;
std::unique_ptr<QMessageBox> make_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                              const QString& text);
std::unique_ptr<QMessageBox> make_question_box(QWidget* parent, const QString& title, const QString& text,
                                               DefaultAnswer default_answer);
std::unique_ptr<QMessageBox> make_question_box(QWidget* parent, const QString& title, const QString& text,
                                               DefaultAnswer default_answer, const QString& yes_text,
                                               const QString& no_text);
std::unique_ptr<QInputDialog> make_text_input(QWidget* parent, const QString& title, const QString& label,
                                              const QString& initial);
std::unique_ptr<QInputDialog> make_item_choice(QWidget* parent, const QString& title, const QString& label,
                                               const QStringList& items, int current);

// Loads Qt's own Chinese texts (context menus, standard dialogs) from the
// installation's "translations" folder or Qt's; false when none was found.
bool install_qt_chinese_translation(QCoreApplication& app, const QString& app_translations_dir = {});

}  // namespace orvane
