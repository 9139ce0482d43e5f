#include "app/gui_main.h"

#include "gui/main_window.h"
#include "gui/widgets/prompt.h"
#include "app/startup.h"
#include "app/style.h"
#include "common/app_error.h"
#include "common/app_info.h"
#include "store/json_store.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QString>

#include <cstdio>
#include <memory>

namespace orvane {

namespace {

// A start-up that cannot go on is reported on stderr and, when there is a
// screen to show it on, in a message box.
int fail_start(int argc, char** argv, const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::unique_ptr<QApplication> owned;
    if (!QApplication::instance()) owned = std::make_unique<QApplication>(argc, argv);
    const QString platform = QGuiApplication::platformName();
    if (platform != "offscreen" && platform != "minimal")
        QMessageBox::critical(nullptr, QString::fromUtf8(APP_NAME), QString::fromStdString(message));
    return 1;
}

std::unique_ptr<QWidget> create_main_window(JsonStore& store) {
    MainWindowOptions options;
    options.app_dir = app_dir();
    options.store = &store;
    return std::make_unique<MainWindow>(options);
}

}  // namespace

int run_gui(int argc, char** argv) {
    const std::filesystem::path dir = app_dir();
    prepare_qt_environment(dir);
    try {
        repair_bridge_executable();
    } catch (const std::exception& e) {
        return fail_start(argc, argv, e.what());
    }
    try {
        prepare_runtime_assets(dir);
    } catch (const std::exception& e) {
        return fail_start(argc, argv, std::string("无法创建资源目录：") + e.what());
    }

    QApplication app(argc, argv);
#ifndef _WIN32
    // The style names the Windows UI font; elsewhere the CJK face stands in.
    QFont::insertSubstitutions("Microsoft YaHei UI", {"Noto Sans CJK SC", "Noto Sans CJK", "WenQuanYi Micro Hei"});
#endif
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
        return fail_start(argc, argv, e.what());
    }

    std::unique_ptr<QWidget> window = create_main_window(*store);
    window->show();
    return app.exec();
}

}  // namespace orvane
