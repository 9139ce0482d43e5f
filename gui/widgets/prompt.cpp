#include "gui/widgets/prompt.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QInputDialog>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyle>
#include <QTranslator>

#include <algorithm>

namespace orvane {

namespace {

// QMessageBox sizes itself from its text; a spacer across the bottom row is
// the one hint it keeps.
void widen(QMessageBox& box) {
    box.setStyleSheet(QStringLiteral("QMessageBox { background: white; }"));
    // The spacer needs the box's grid layout; with any other layout the box keeps its own size.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->setContentsMargins(24, 20, 24, 18);
        // Wide enough for the longest line of a several-line text (a test
        // report), within reason; a long paragraph still wraps.
        box.ensurePolished();
        // Measured after polishing, so that the style sheet's font is the one that counts.
        int longest = 0;
        for (const QString& line : box.text().split(QLatin1Char('\n')))
            longest = std::max(longest, box.fontMetrics().horizontalAdvance(line));
        // A longest line of 600 pixels asks for 690 and is held at 640; short texts get
        // PROMPT_MIN_WIDTH.
        const int width = std::clamp(longest + 90, PROMPT_MIN_WIDTH, 640);
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
}

// A button named before it is added, so that the style sheet's object-name
// rules ("primary", "danger") apply from the start.
QPushButton* add_button(QMessageBox& box, const QString& text, QMessageBox::ButtonRole role, const char* name) {
    // Created without a parent; addButton below makes the box its owner.
    auto* button = new QPushButton(text);
    if (name) button->setObjectName(QString::fromLatin1(name));
    button->setAccessibleName(text);
    button->setMinimumWidth(96);
    box.addButton(button, role);
    return button;
}

// The style sheet picks its rules by object name when a widget is polished. A button that already
// exists has to be polished anew for a changed name to show.
void restyle(QWidget* widget, const QString& name) {
    widget->setObjectName(name);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

// Call this once the mode, label and value are set, because it looks for the widgets the dialog
// has built for them. A text dialog offers a line edit and a choice dialog a combo box, so each
// lookup may come back null.
void style_input(QInputDialog& dialog) {
    dialog.setOkButtonText(QStringLiteral("确定"));
    dialog.setCancelButtonText(QStringLiteral("取消"));
    dialog.setObjectName(QStringLiteral("root"));
    // The dialog's layout fixes its size to its contents; the field's
    // width is what widens it.
    if (auto* edit = dialog.findChild<QLineEdit*>()) edit->setMinimumWidth(PROMPT_MIN_WIDTH);
    if (auto* combo = dialog.findChild<QComboBox*>()) combo->setMinimumWidth(PROMPT_MIN_WIDTH);
    if (auto* box = dialog.findChild<QDialogButtonBox*>()) {
        for (auto* button : box->buttons()) {
            // An empty icon removes the one the platform style may put on standard buttons.
            button->setIcon(QIcon());
            button->setMinimumWidth(96);
            button->setAccessibleName(button->text());
        }
        if (auto* ok = box->button(QDialogButtonBox::Ok)) restyle(ok, QStringLiteral("primary"));
    }
}

}  // namespace

std::unique_ptr<QMessageBox> make_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                              const QString& text) {
    auto box = std::make_unique<QMessageBox>(icon, title, text, QMessageBox::NoButton, parent);
    QPushButton* ok = add_button(*box, QStringLiteral("确定"), QMessageBox::AcceptRole, "primary");
    box->setDefaultButton(ok);
    // The only button serves as default and escape button, so Enter and Esc both close the box.
    box->setEscapeButton(ok);
    widen(*box);
    return box;
}

std::unique_ptr<QMessageBox> make_question_box(QWidget* parent, const QString& title, const QString& text,
                                               DefaultAnswer default_answer) {
    return make_question_box(parent, title, text, default_answer, QStringLiteral("是"), QStringLiteral("否"));
}

std::unique_ptr<QMessageBox> make_question_box(QWidget* parent, const QString& title, const QString& text,
                                               DefaultAnswer default_answer, const QString& yes_text,
                                               const QString& no_text) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    const bool safe = default_answer == DefaultAnswer::No;
    QPushButton* yes = add_button(*box, yes_text, QMessageBox::YesRole, safe ? "danger" : "primary");
    QPushButton* no = add_button(*box, no_text, QMessageBox::NoRole, nullptr);
    yes->setAccessibleName(yes_text);
    no->setAccessibleName(no_text);
    box->setDefaultButton(safe ? no : yes);
    box->setEscapeButton(no);
    widen(*box);
    return box;
}

std::unique_ptr<QInputDialog> make_text_input(QWidget* parent, const QString& title, const QString& label,
                                              const QString& initial) {
    auto dialog = std::make_unique<QInputDialog>(parent);
    dialog->setWindowTitle(title);
    dialog->setLabelText(label);
    dialog->setInputMode(QInputDialog::TextInput);
    dialog->setTextValue(initial);
    style_input(*dialog);
    if (auto* edit = dialog->findChild<QLineEdit*>()) edit->setAccessibleName(label);
    return dialog;
}

std::unique_ptr<QInputDialog> make_item_choice(QWidget* parent, const QString& title, const QString& label,
                                               const QStringList& items, int current) {
    auto dialog = std::make_unique<QInputDialog>(parent);
    dialog->setWindowTitle(title);
    dialog->setLabelText(label);
    dialog->setComboBoxItems(items);
    dialog->setComboBoxEditable(false);
    // An index outside the list, such as -1, leaves the dialog's own initial selection.
    if (current >= 0 && current < items.size()) dialog->setTextValue(items[current]);
    style_input(*dialog);
    return dialog;
}

Prompt::~Prompt() = default;

void Prompt::information(QWidget* parent, const QString& title, const QString& text) {
    make_message_box(parent, QMessageBox::Information, title, text)->exec();
}

void Prompt::warning(QWidget* parent, const QString& title, const QString& text) {
    make_message_box(parent, QMessageBox::Warning, title, text)->exec();
}

void Prompt::critical(QWidget* parent, const QString& title, const QString& text) {
    make_message_box(parent, QMessageBox::Critical, title, text)->exec();
}

bool Prompt::ask(QWidget* parent, const QString& title, const QString& text, const QString& yes_text,
                 const QString& no_text, DefaultAnswer default_answer) {
    auto box = make_question_box(parent, title, text, default_answer, yes_text, no_text);
    box->exec();
    return box->buttonRole(box->clickedButton()) == QMessageBox::YesRole;
}

bool Prompt::question(QWidget* parent, const QString& title, const QString& text, DefaultAnswer default_answer) {
    auto box = make_question_box(parent, title, text, default_answer);
    box->exec();
    // The role of the clicked button decides, because exec() gives no standard button code for
    // custom buttons. Closing the box counts as its escape button, so it yields false.
    return box->buttonRole(box->clickedButton()) == QMessageBox::YesRole;
}

std::optional<QString> Prompt::text_input(QWidget* parent, const QString& title, const QString& label,
                                          const QString& initial) {
    auto dialog = make_text_input(parent, title, label, initial);
    // Cancelling gives nullopt, which keeps it apart from an accepted but empty text.
    if (dialog->exec() != QDialog::Accepted) return std::nullopt;
    return dialog->textValue();
}

std::optional<int> Prompt::choose_item(QWidget* parent, const QString& title, const QString& label,
                                       const QStringList& items, int current) {
    auto dialog = make_item_choice(parent, title, label, items, current);
    if (dialog->exec() != QDialog::Accepted) return std::nullopt;
    // The dialog reports the chosen text, not its row, and indexOf returns the first match. The
    // items therefore have to be distinct for the index to name the chosen row.
    int index = items.indexOf(dialog->textValue());
    if (index < 0) return std::nullopt;
    return index;
}

int Prompt::exec_dialog(QDialog* dialog) { return dialog->exec(); }

// One instance, built on the first call and kept until the program ends.
Prompt& default_prompt() {
    static Prompt prompt;
    return prompt;
}

bool install_qt_chinese_translation(QCoreApplication& app, const QString& app_translations_dir) {
    // installTranslator does not take ownership; the application as parent keeps the translator
    // alive as long as it is used.
    auto* translator = new QTranslator(&app);
    // The program's own folder is tried first, so its file wins over the one in the Qt
    // installation.
    const QStringList folders = {app_translations_dir, QLibraryInfo::location(QLibraryInfo::TranslationsPath)};
    for (const QString& folder : folders) {
        // With an empty folder name load() would search the working directory.
        if (folder.isEmpty()) continue;
        if (translator->load(QStringLiteral("qtbase_zh_CN"), folder)) {
            app.installTranslator(translator);
            return true;
        }
    }
    // Nothing was loaded, so the object is freed now and not at the application's end; false tells
    // the caller that Qt's texts stay untranslated.
    delete translator;
    return false;
}

}  // namespace orvane
