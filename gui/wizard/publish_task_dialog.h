#pragma once

#include "ai_copy/ai_copy_client.h"
#include "common/json.h"
#include "gui/widgets/prompt.h"
#include "store/records.h"
#include "tasks/task_wizard.h"

#include <QDialog>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QSplitter;
class QStackedWidget;
class QTabWidget;
class QTableWidget;
class QVBoxLayout;
class QWidget;

namespace orvane {

// Pointers, references and a shared_ptr are the only uses of these types below, so incomplete
// types are enough. A member held by value would need the full header here.
class AiCopyWorker;
class CloudVideoClient;
class JsonStore;
class TaskService;
struct AiBatchResult;
struct CloudSnapshotResult;
struct CloudTaskListResult;
struct VideoScanResult;

inline constexpr int WIZARD_WIDTH = 1120;
inline constexpr int WIZARD_HEIGHT = 860;
inline constexpr int WIZARD_MIN_WIDTH = 1000;
inline constexpr int WIZARD_MIN_HEIGHT = 760;

// The file and folder choosers the wizard opens; tests answer them.
struct WizardFileChooser {
    // Calling an empty std::function throws std::bad_function_call, so a chooser left unset has to
    // be replaced before its first call.
    std::function<QString(QWidget* parent, const QString& title)> folder;
    std::function<QString(QWidget* parent, const QString& title, const QString& filter)> open_file;
    std::function<QString(QWidget* parent, const QString& title, const QString& proposed, const QString& filter)>
        save_file;
};
WizardFileChooser default_file_chooser();

// What the window that opens the wizard provides.
struct WizardOwner {
    // A plain pointer, copied along with the struct into the dialog. The struct does not own it,
    // so whatever it points to must outlive the dialog.
    JsonStore* store = nullptr;
    // The installation folder (the cloud cache lives below it).
    std::filesystem::path app_dir;
    Prompt* prompt = nullptr;  // the real boxes when null
    // Marks a (sheet, account) run stopped after an edit was saved.
    RunStateSetter set_run_state;
    // How the AI calls are made (a trusted CA for private gateways).
    AiCallOptions ai_options;
    WizardFileChooser chooser;  // the real dialogs where empty
};

// The modal task wizard: four steps from the task name to a generated task
// sheet, or, given a sheet, the edit of its publishing rules.
class PublishTaskDialog : public QDialog {
    Q_OBJECT
public:
    // The optional path picks the mode: left out, the dialog builds a new task. The two edit
    // records default to empty objects and not to null, because a lookup with a fallback works on
    // an empty object but throws on a null one. The accounts are taken by value, so later changes
    // to the caller's list do not show here.
    PublishTaskDialog(TaskService& service, std::vector<Account> accounts, WizardOwner owner, QWidget* parent = nullptr,
                      std::optional<std::string> edit_path = std::nullopt, Json edit_settings = Json::object(),
                      Json edit_batch = Json::object());
    ~PublishTaskDialog() override;

    // The presence of a path decides, not its content: an optional holding an empty string still
    // means edit mode.
    bool edit_mode() const { return edit_path_.has_value(); }
    // Counts from 0, so the values 0 to 3 match the step groups of the widgets below.
    int step() const { return step_; }
    // This and cloud_items() return references into the dialog. Copy the list if it must survive
    // the dialog or a later change; selected_accounts() and selected_cloud_tasks() already return
    // values.
    const std::vector<std::string>& files() const { return files_; }
    const std::vector<Json>& cloud_items() const { return cloud_items_; }
    std::string source_type() const;
    std::vector<Account> selected_accounts() const;
    CloudSelection selected_cloud_tasks() const;
    // The settings step as a form, and as the record generation stores.
    TaskWizardForm form() const;
    Json collect_settings() const;
    CopyPool copy_pool() const;
    MediaDefaults copy_defaults_by_media() const;
    void load_edit_settings(const Json& saved);
    // Busy phases, for tests and for the window.
    bool scanning() const { return scanning_; }
    bool cloud_listing() const { return listing_; }
    bool cloud_snapshotting() const { return snapshotting_; }
    // Derived from the worker pointer and not from a flag of its own, so setting or clearing
    // ai_worker_ is what changes the answer.
    bool ai_generating() const { return ai_worker_ != nullptr; }

    void go_next();
    void go_back();
    // A return from a start method does not mean the work is done. The scan, the listing and the
    // snapshot report later through their succeeded or failed handlers, and the busy getters above
    // tell whether one is still under way.
    void start_scan();
    void start_cloud_sync();
    void start_snapshot();
    // Fills the cloud table from a listing (what a successful sync does).
    void show_cloud_tasks(const std::vector<Json>& tasks);
    void start_ai_generation();
    // Cancelling is a request: the worker's thread goes on until its calls have stopped and then
    // reports `cancelled`.
    void cancel_ai_generation();
    void import_copy_file();
    void export_copy_pool();
    void add_manual_copy();
    void remove_selected_copy();
    void clear_copy_pool();
    void set_copy_pool(const CopyPool& pool);
    // Ending the dialog in any way drops what its workers still bring.
    void done(int result) override;

    // Frame.
    QLabel* heading = nullptr;
    QLabel* step_label = nullptr;
    QLabel* step_bar = nullptr;
    QStackedWidget* pages = nullptr;
    QLabel* note_label = nullptr;
    QPushButton* back_button = nullptr;
    QPushButton* next_button = nullptr;
    // Step 0.
    QLineEdit* task_name_edit = nullptr;
    QLabel* task_name_hint = nullptr;
    QRadioButton* local_source_radio = nullptr;
    QRadioButton* cloud_source_radio = nullptr;
    // Step 1.
    QComboBox* group_filter = nullptr;
    QPushButton* select_all_button = nullptr;
    QPushButton* select_none_button = nullptr;
    QLabel* account_count_label = nullptr;
    std::vector<QWidget*> account_cards;
    std::vector<QCheckBox*> account_checks;
    // Step 2.
    QLabel* material_heading = nullptr;
    QLabel* material_description = nullptr;
    QStackedWidget* material_stack = nullptr;
    QLineEdit* folder_edit = nullptr;
    QPushButton* choose_folder_button = nullptr;
    QPushButton* rescan_button = nullptr;
    QLabel* scan_label = nullptr;
    QTableWidget* allocation_table = nullptr;
    QPushButton* cloud_sync_button = nullptr;
    QLabel* cloud_count_label = nullptr;
    QLineEdit* cloud_filter_edit = nullptr;
    QLabel* cloud_status_label = nullptr;
    QTableWidget* cloud_table = nullptr;
    // Step 3.
    QTabWidget* settings_tabs = nullptr;
    QComboBox* content_mode_combo = nullptr;
    QComboBox* music_mode_combo = nullptr;
    QWidget* music_panel = nullptr;
    QPlainTextEdit* music_names_edit = nullptr;
    QComboBox* copy_mode_combo = nullptr;
    QLabel* copy_count_label = nullptr;
    QStackedWidget* copy_mode_stack = nullptr;
    QPlainTextEdit* caption_edit = nullptr;
    QPlainTextEdit* topic_edit = nullptr;
    QPushButton* add_copy_button = nullptr;
    QPushButton* import_copy_button = nullptr;
    std::vector<QCheckBox*> ai_model_checks;
    QComboBox* ai_tone_combo = nullptr;
    QPushButton* ai_generate_button = nullptr;
    QPushButton* ai_cancel_button = nullptr;
    QLabel* ai_progress_label = nullptr;
    QComboBox* copy_rule_combo = nullptr;
    QPushButton* remove_copy_button = nullptr;
    QPushButton* clear_copy_button = nullptr;
    QPushButton* export_copy_button = nullptr;
    QTableWidget* copy_table = nullptr;
    QLineEdit* location_edit = nullptr;
    QComboBox* account_mode_combo = nullptr;
    QSpinBox* switch_count_spin = nullptr;
    QComboBox* publish_mode_combo = nullptr;
    QGroupBox* timed_panel = nullptr;
    QDateEdit* start_date_edit = nullptr;
    std::vector<QSpinBox*> hour_spins;
    QLabel* timed_summary_label = nullptr;
    QSpinBox* daily_count_spin = nullptr;
    QLineEdit* interval_edit = nullptr;
    QCheckBox* delete_after_publish_check = nullptr;
    QCheckBox* collection_check = nullptr;
    QLineEdit* collection_name_edit = nullptr;

signals:
    // After generation or save, with the written sheets' paths.
    void task_saved(const QStringList& sheets);

protected:
    // QDialog's own closeEvent rejects a visible dialog, which leads to done(). An override that
    // accepts the event without ending the dialog that way would bypass done().
    void closeEvent(QCloseEvent* event) override;
    // QDialog's own handler rejects on Escape and clicks the default button on Enter, so both keys
    // pass through here first.
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* build_basic_page();
    QWidget* build_accounts_page();
    QWidget* build_material_page();
    QWidget* build_local_panel();
    QWidget* build_cloud_panel();
    QWidget* build_settings_page();
    QWidget* build_content_tab();
    QWidget* build_copy_tab();
    QWidget* build_location_tab();
    QWidget* build_rules_tab();
    void prepare_edit_mode();
    void refresh_step();
    void refresh_account_count();
    void apply_group_filter();
    void set_visible_checks(bool checked);
    void source_changed();
    void refresh_allocation();
    void fit_local_split();
    void scan_succeeded(const VideoScanResult& result);
    void scan_failed(const QString& message);
    void cloud_sync_succeeded(const CloudTaskListResult& result);
    void cloud_sync_failed(const QString& message);
    void apply_cloud_filter();
    void cloud_selection_changed();
    void snapshot_succeeded(const CloudSnapshotResult& result);
    void snapshot_failed(const QString& message);
    void ai_progress(int done, int total, const QString& model);
    void ai_succeeded(const AiBatchResult& result);
    void ai_failed(const QString& message);
    void ai_finished();
    void refresh_busy();
    void refresh_music_panel();
    void refresh_timed();
    void apply_form(const TaskWizardForm& form);
    void finish();
    void generate_task();
    void save_task();
    // What both need: the material, the settings that carry it and the
    // accounts; none once a refusal was shown.
    struct CheckedTask {
        TaskWizardMaterial material;
        Json settings;
        std::vector<Account> accounts;
    };
    std::optional<CheckedTask> checked_task(bool with_cloud_items);
    void release_workers();
    // What the operator entered, to tell whether closing discards anything.
    Json entered_state() const;
    // True when nothing was entered since the dialog opened, or the
    // operator chose to discard it (No is the default).
    bool discard_confirmed();
    // Scans, listings and snapshots: `busy` while the worker runs, the
    // handler on the GUI thread once it reported.
    template <typename Worker, typename Result>
    void run_phase(Worker* worker, bool& busy, void (Worker::*succeeded)(const Result&),
                   void (PublishTaskDialog::*on_success)(const Result&),
                   void (PublishTaskDialog::*on_failure)(const QString&));
    Prompt& prompt() const;

    // Held by reference, so the service must outlive the dialog.
    TaskService& service_;
    std::vector<Account> accounts_;
    WizardOwner owner_;
    std::optional<std::string> edit_path_;
    Json edit_settings_;
    Json edit_batch_;
    // Shared because the listing and snapshot workers keep their own copy of the pointer: the
    // client stays alive for them even when the dialog goes first.
    std::shared_ptr<CloudVideoClient> cloud_client_;

    int step_ = 0;
    std::vector<std::string> files_;
    std::vector<std::string> local_files_;
    std::vector<std::string> cloud_files_;
    std::string scanned_folder_;
    std::size_t skipped_files_ = 0;
    std::size_t closed_folders_ = 0;
    std::vector<Json> cloud_tasks_;
    std::vector<Json> cloud_items_;
    std::optional<SnapshotSignature> snapshot_signature_;
    CloudSelection snapshot_taken_for_;
    bool scanning_ = false;
    bool listing_ = false;
    bool snapshotting_ = false;
    AiCopyWorker* ai_worker_ = nullptr;
    std::vector<AiCopyConfig> ai_configs_;
    QSplitter* material_splitter_ = nullptr;
    Json opened_with_;
    // Many Qt widgets emit change signals for code as well as for the user, and a handler cannot
    // tell the two apart. The flag must be cleared on every way out of a fill, or real edits would
    // no longer reset the snapshot.
    bool filling_ = false;  // programmatic changes that must not reset the snapshot
};

}  // namespace orvane
