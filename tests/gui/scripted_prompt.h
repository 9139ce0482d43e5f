/*
 * Implements the Prompt interface for tests, so that code which would open a modal box gets its
 * answer at once. A call first appends an entry to shown; one that needs an answer then takes the
 * front of the queue for its kind, and an empty queue means a refusal. A test therefore fills the
 * queues before it acts and reads shown afterwards. Nothing here clears shown, so a test that
 * counts boxes step by step clears it itself.
 */
#pragma once

#include "gui/widgets/prompt.h"

#include <QDialog>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testing {

// Answers every message box and dialog from a script and remembers what was
// shown. Unscripted questions answer No, inputs cancel, dialogs reject.
class ScriptedPrompt : public Prompt {
public:
    struct Shown {
        std::string kind;  // information, warning, critical, question, text, choice, dialog
        std::string title;
        std::string text;
        std::vector<std::string> items;
        int current = -1;
        // For questions: the button Enter would press.
        DefaultAnswer default_answer = DefaultAnswer::No;
    };

    std::vector<Shown> shown;
    // Answers are used up from the front: with {true, false} the first question gets yes, the
    // second no, and a third no again because the queue is empty.
    std::deque<bool> questions;
    std::deque<std::optional<QString>> texts;
    // An empty optional in the queue is a scripted cancel: it uses up its place, and the next call
    // gets the answer after it.
    std::deque<std::optional<int>> choices;
    std::deque<std::function<int(QDialog*)>> dialogs;

    const Shown& last() const {
        // Static, so the returned reference outlives the call. A reference to a real entry lasts
        // only until shown grows or is cleared.
        static const Shown nothing{"<nothing shown>", {}, {}, {}, -1, DefaultAnswer::No};
        return shown.empty() ? nothing : shown.back();
    }
    std::vector<Shown> of_kind(const std::string& kind) const {
        std::vector<Shown> out;
        for (const auto& s : shown)
            if (s.kind == kind) out.push_back(s);
        return out;
    }

    void information(QWidget*, const QString& title, const QString& text) override {
        shown.push_back({"information", title.toStdString(), text.toStdString(), {}, -1});
    }
    void warning(QWidget*, const QString& title, const QString& text) override {
        shown.push_back({"warning", title.toStdString(), text.toStdString(), {}, -1});
    }
    void critical(QWidget*, const QString& title, const QString& text) override {
        shown.push_back({"critical", title.toStdString(), text.toStdString(), {}, -1});
    }
    // Answered from the same script as question(); `yes` names the button.
    bool ask(QWidget* parent, const QString& title, const QString& text, const QString& yes, const QString&,
             DefaultAnswer default_answer) override {
        const bool answer = question(parent, title, text, default_answer);
        // question() has just appended the entry, so back() is this one. The renamed kind means
        // of_kind("question") doesn't find it.
        shown.back().kind = "ask:" + yes.toStdString();
        return answer;
    }
    bool question(QWidget*, const QString& title, const QString& text, DefaultAnswer default_answer) override {
        shown.push_back({"question", title.toStdString(), text.toStdString(), {}, -1, default_answer});
        // default_answer is only recorded; it doesn't decide the answer.
        if (questions.empty()) return false;
        bool answer = questions.front();
        questions.pop_front();
        return answer;
    }
    std::optional<QString> text_input(QWidget*, const QString& title, const QString& label,
                                      const QString& initial) override {
        shown.push_back({"text", title.toStdString(), label.toStdString(), {initial.toStdString()}, -1});
        if (texts.empty()) return std::nullopt;
        auto answer = texts.front();
        texts.pop_front();
        return answer;
    }
    std::optional<int> choose_item(QWidget*, const QString& title, const QString& label, const QStringList& items,
                                   int current) override {
        Shown s{"choice", title.toStdString(), label.toStdString(), {}, current};
        for (const auto& item : items) s.items.push_back(item.toStdString());
        shown.push_back(s);
        if (choices.empty()) return std::nullopt;
        auto answer = choices.front();
        choices.pop_front();
        return answer;
    }
    int exec_dialog(QDialog* dialog) override {
        shown.push_back({"dialog", dialog->windowTitle().toStdString(), {}, {}, -1});
        if (dialogs.empty()) return QDialog::Rejected;
        // Moved out and popped before it runs, so a handler that leads to another dialog gets the
        // next handler, not itself again.
        auto handler = std::move(dialogs.front());
        dialogs.pop_front();
        return handler(dialog);
    }
};

}  // namespace orvane::testing
