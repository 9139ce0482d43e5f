#pragma once

#include "gui/widgets/prompt.h"

#include <QString>
#include <QWidget>

#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace orvane {

class JsonStore;

// Why a control waits: the parts of the program it needs are not built yet.
inline constexpr const char* RUN_QUEUE_PENDING_TIP = "发布任务队列尚未就绪：暂不能从这里开始或停止运行。";
inline constexpr const char* PROXY_TEST_PENDING_TIP = "代理授权检测尚未就绪：暂不能从这里测试白名单，设置可以先保存。";
inline constexpr const char* AI_COPY_PENDING_TIP = "AI 文案模块尚未就绪：暂不能保存或测试 AI 接口。";

inline constexpr const char* AI_PROVIDERS[] = {"DeepSeek", "通义千问", "豆包"};
inline constexpr int AI_PROVIDER_COUNT = 3;

// The fifth page, "系统设置": run options the run queue reads, the proxy
// authorization service, the AI caption providers, the start and stop of
// publishing, the update controls and the run log. It reads the store once
// when built and writes it only when the operator saves.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    SettingsPage(JsonStore& store, Prompt& prompt, QWidget* parent = nullptr);

    // Stores the proxy service settings; false (with a warning) when the
    // store refuses them.
    bool save_proxy_service_settings(bool show_message);

    // One row of the provider table.
    struct AiConfigControls {
        QCheckBox* enabled = nullptr;
        QLineEdit* api_url = nullptr;
        QLineEdit* api_key = nullptr;
        QLineEdit* model = nullptr;
        QPushButton* test_button = nullptr;
    };

    QSpinBox* worker_spin = nullptr;
    QCheckBox* headless_check = nullptr;
    QCheckBox* dry_run_check = nullptr;

    QCheckBox* proxy_service_enabled_check = nullptr;
    QLineEdit* proxy_service_url_edit = nullptr;
    QLabel* proxy_service_status_label = nullptr;
    QPushButton* save_proxy_service_button = nullptr;
    QPushButton* test_proxy_service_button = nullptr;

    QTableWidget* ai_config_table = nullptr;
    std::vector<AiConfigControls> ai_config_controls;
    QPushButton* save_ai_button = nullptr;

    QPushButton* start_publish_button = nullptr;
    QPushButton* stop_tasks_button = nullptr;

    QLabel* update_status_label = nullptr;
    QPushButton* check_update_button = nullptr;

    QPlainTextEdit* log = nullptr;

signals:
    void check_update_requested();
    void start_publish_requested();
    void stop_all_tasks_requested();
    // After the proxy service settings were stored: cached service results
    // of the account service no longer hold.
    void proxy_service_saved();

private:
    QWidget* build_run_options();
    QWidget* build_proxy_service();
    QWidget* build_ai_copy();
    QWidget* build_run_buttons();
    QWidget* build_update();

    JsonStore& store_;
    Prompt& prompt_;
};

}  // namespace orvane
