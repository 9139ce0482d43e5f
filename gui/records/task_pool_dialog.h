#pragma once

#include "gui/widgets/prompt.h"
#include "publishing/task_pool.h"

#include <QDialog>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace orvane {

class PublishRecordStore;

// Publishes the given failure records again (the records page's retry);
// returns how many (sheet, account) pairs were queued.
using RecordRetry = std::function<int(const std::vector<long long>& record_ids)>;

// The task pool of one sheet: every row with its account, video, caption,
// publish time and latest outcome, counts on top, filters by account and
// outcome; opens the sheet in the spreadsheet program, publishes failed
// rows again and copies a row's failure report.
class TaskPoolDialog : public QDialog {
    Q_OBJECT
public:
    TaskPoolDialog(PublishRecordStore& records, std::string task_path, RecordRetry retry,
                   Prompt& prompt = default_prompt(), QWidget* parent = nullptr);
    ~TaskPoolDialog() override;

    // Reads the sheet and its records again off the GUI thread; `loaded`
    // follows. A reading already under way is not started twice.
    void reload();
    bool loading() const { return loading_; }
    void apply_filters();
    // The failed rows among the selected ones, published again.
    void retry_selected_failures();
    void copy_failure_report();
    // Opens the failure picture of the current row; false when it has none.
    bool show_failure_picture();
    // Whether the current row's record has a failure picture.
    bool current_has_picture() const;
    void open_sheet();
    // Opens a file with the system's default program (tests record it).
    void set_file_opener(std::function<void(const std::filesystem::path&)> open_file);
    // Says which records the outcomes come from: the rehearsal's or the real
    // publishing's.
    void set_rehearsal(bool rehearsal);

    const std::vector<TaskPoolRow>& pool() const { return pool_; }
    // The pool row a table row shows.
    const TaskPoolRow* shown_row(int table_row) const;
    void select_rows(const std::vector<int>& table_rows);

    QLabel* counts_label = nullptr;
    QLabel* source_label = nullptr;
    QLabel* state_label = nullptr;
    QComboBox* account_filter = nullptr;
    QComboBox* outcome_filter = nullptr;
    QTableWidget* table = nullptr;
    QPushButton* open_button = nullptr;
    QPushButton* retry_button = nullptr;
    QPushButton* copy_button = nullptr;
    QPushButton* picture_button = nullptr;
    QPushButton* reload_button = nullptr;
    QPushButton* close_button = nullptr;

signals:
    // After every reading, successful or not.
    void loaded(bool ok);

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Reading;
    void finish_reading(std::shared_ptr<Reading> reading);
    void update_buttons();

    PublishRecordStore& records_;
    std::string task_path_;
    RecordRetry retry_;
    Prompt& prompt_;
    std::function<void(const std::filesystem::path&)> open_file_;
    std::vector<TaskPoolRow> pool_;
    // Record ids with a failure picture, as of the last reading.
    std::set<long long> pictured_;
    // Indices into pool_ of the table's rows.
    std::vector<size_t> shown_;
    std::thread reader_;
    bool loading_ = false;
    bool loaded_once_ = false;
};

}  // namespace orvane
