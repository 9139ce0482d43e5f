#include "app/gui_main.h"

#include "gui/main_window.h"
#include "gui/widgets/prompt.h"
#include "app/startup.h"
#include "app/style.h"
#include "browser/page_locators.h"
#include "common/app_error.h"
#include "common/app_info.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "publishing/publish_browser.h"
#include "publishing/account_works.h"
#include "publishing/run_journal.h"
#include "platform/file_replace.h"
#include "publishing/task_run_queue.h"
#include "store/json_store.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <memory>

namespace orvane {

namespace {

bool shows_message_boxes() {
    const QString platform = QGuiApplication::platformName();
    return platform != "offscreen" && platform != "minimal";
}

// A start-up that cannot go on is reported on stderr and, when there is a
// screen to show it on, in a message box.
int fail_start(int argc, char** argv, const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::unique_ptr<QApplication> owned;
    if (!QApplication::instance()) owned = std::make_unique<QApplication>(argc, argv);
    if (shows_message_boxes()) {
        QMessageBox box(QMessageBox::Critical, QString::fromUtf8(APP_NAME), QString::fromStdString(message));
        box.addButton(QString::fromUtf8("确定"), QMessageBox::AcceptRole);
        box.exec();
    }
    return 1;
}

// Something the operator must know before working; start-up goes on.
void warn_at_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    if (!shows_message_boxes()) return;
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(APP_NAME), QString::fromStdString(message));
    box.addButton(QString::fromUtf8("确定"), QMessageBox::AcceptRole);
    box.exec();
}

std::unique_ptr<QWidget> create_main_window(JsonStore& store) {
    MainWindowOptions options;
    options.app_dir = app_dir();
    options.store = &store;
    return std::make_unique<MainWindow>(options);
}

}  // namespace

int run_gui(int argc, char** argv) {
    // The launcher pointed Qt at the bundled runtime before this library
    // (and the toolkit with it) was loaded.
    const std::filesystem::path dir = app_dir();
    try {
        repair_bridge_executable();
    } catch (const std::exception& e) {
        return fail_start(argc, argv, operator_message(e));
    }
    // Held until the process ends: a second window on this installation
    // would write the same configuration document.
    FileByteLock installation_lock;
    try {
        installation_lock = lock_installation(dir);
    } catch (const AppError& e) {
        return fail_start(argc, argv, operator_message(e));
    } catch (const std::exception& e) {
        return fail_start(argc, argv, std::string("无法创建资源目录：") + operator_message(e));
    }
    try {
        prepare_runtime_assets(dir);
    } catch (const std::exception& e) {
        return fail_start(argc, argv, std::string("无法创建资源目录：") + operator_message(e));
    }

    QApplication app(argc, argv);
    // The style names the Windows UI font; where it is missing a CJK face
    // stands in.
    QStringList substitutes;
    for (const std::string& face : ui_font_substitutes()) substitutes << QString::fromStdString(face);
    if (!substitutes.isEmpty()) QFont::insertSubstitutions("Microsoft YaHei UI", substitutes);
    // Qt's own texts (standard buttons, context menus) in Chinese; the
    // program's boxes set their button texts themselves.
    install_qt_chinese_translation(app, QString::fromStdString(path_text(dir / "translations")));
    app.setWindowIcon(QIcon(QString::fromStdString(path_text(app_icon(dir)))));
    STYLE = make_style(path_text(std::filesystem::absolute(combo_arrow_image(dir))));
    app.setStyleSheet(QString::fromStdString(STYLE));

    std::unique_ptr<JsonStore> store;
    try {
        store = std::make_unique<JsonStore>(config_file(dir));
    } catch (const std::exception& e) {
        return fail_start(argc, argv, operator_message(e));
    }

    // Workers of an earlier window that was killed may have published rows
    // whose progress never reached the store; their journals bring it up to
    // date before anything is queued.
    try {
        // A journal of an earlier file at a sheet's path (deleted and made
        // again) confirms nothing of the new one.
        discard_journals_of_other_generations(*store, dir);
        // Rewrites of the accounts' confirmed works that a kill cut short.
        remove_stale_temporaries(dir / "assets" / ACCOUNT_WORKS_FOLDER);
        int damaged = 0;
        for (const RunJournalReplay& replay : replay_run_journals(*store, dir)) damaged += replay.damaged_lines;
        if (damaged > 0)
            warn_at_start("发布日志中有 " + std::to_string(damaged) +
                          " 行已损坏或数值超出范围，已跳过；其余记录已正常恢复。");
        replay_rehearsal_run_journals(dir);
    } catch (const std::exception& e) {
        warn_at_start(std::string("发布日志回放失败：") + operator_message(e));
    }

    // No worker of this installation runs yet: a headless browser of its
    // profiles is a leftover of a killed window, its debugging port open.
    try {
        close_leftover_headless_browsers(dir, *store);
    } catch (const std::exception&) {
    }

    const std::string key_warning = secret_key_warning(holds_stored_secrets(*store));
    if (!key_warning.empty()) warn_at_start(key_warning);

    // The page locators an update package may have replaced; a file that
    // cannot be used is named with its line, and the built-in table is used.
    const std::string locators_warning = load_page_locators(dir);
    if (!locators_warning.empty()) warn_at_start(locators_warning);

    std::unique_ptr<QWidget> window = create_main_window(*store);
    window->show();
    return app.exec();
}

}  // namespace orvane
