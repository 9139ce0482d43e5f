#pragma once

#include "gui/widgets/prompt.h"
#include "publishing/coalesced_runner.h"
#include "publishing/publish_records.h"
#include "publishing/records_view.h"
#include "publishing/record_retry.h"

#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QComboBox;
class QGridLayout;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

namespace orvane {

class JsonStore;
class PublishRecordStore;

// What the records page needs of the window around it.
struct RecordsPageActions {
    // Offers one retry group to the run queue (enqueue_account_task with
    // dry run off); true when it was queued. Null: retrying is unavailable
    // and its buttons say so.
    std::function<bool(const PublishRetryGroup& group, bool headless)> enqueue_retry;
    // When the record's row still has an attempt of unknown outcome: when
    // that attempt started. Null or nothing: the record has no such actions.
    std::function<std::optional<double>(const PublishRecord& record)> open_attempt;
    // "重新核验": queues a look-only run of the record's pair; true when queued.
    std::function<bool(const PublishRecord& record)> verify_pending;
    // "确认未发布，重新上传", once the operator said so; throws AppError with the
    // reason when it cannot be done.
    std::function<bool(const PublishRecord& record)> confirm_unpublished;
    // The settings control "发布过程无浏览器窗口"; headless when null.
    std::function<bool()> headless;
    // Shows the tasks page after something was queued.
    std::function<void()> show_tasks_page;
    std::function<void(const QString&)> log;
    // Opens a file with the system's default program; the desktop's when
    // null.
    std::function<void(const std::filesystem::path&)> open_file;
};

// The "发布记录" page: the publish record store as a searchable list,
// newest first, with retries of failed rows, deletion and clearing.
class RecordsPage : public QWidget {
    Q_OBJECT
public:
    // `records` may be null (the store could not be opened): the page then
    // stays empty and its actions are unavailable.
    RecordsPage(PublishRecordStore* records, JsonStore& store, Prompt& prompt, std::filesystem::path app_dir,
                RecordsPageActions actions, QWidget* parent = nullptr);
    ~RecordsPage() override;

    // Reads and redraws now: for the operator's own actions, whose result
    // must be on screen when they return.
    void refresh_publish_records();
    // Asks for a redraw and returns at once: the store is read on a thread
    // of the page's own, at most one read at a time, a newer request
    // replacing one not yet begun; the rows are drawn once the read ends
    // (then refreshed_in_background). A result older than one drawn, or
    // than a change of store, search or filter, is dropped. For the run
    // queue's poll, which must not wait for the store.
    void request_refresh();
    // Returns once no read requested is running or waiting; its result,
    // still to be drawn, is dropped (the store it read may be going).
    void settle_refresh();
    // A requested read is running or waiting (for tests).
    bool refresh_in_flight() const { return reader_ && !reader_->idle(); }
    // Which store the page lists: the real records, or a rehearsal's (kept
    // in a database of their own), named above the list.
    void set_publish_record_source(PublishRecordStore* records, bool rehearsal);
    bool showing_rehearsal_records() const { return rehearsal_; }
    std::vector<long long> selected_publish_record_ids() const;
    // The given ids, else the ticked ones, else every retryable failure.
    // Returns how many (sheet, account) groups were queued.
    int retry_failed_publish_records(std::vector<long long> ids = {});
    void delete_selected_publish_records();
    void clear_publish_records();
    void open_run_log();

    // For tests and the accessibility tree.
    long long row_id(int row) const;
    bool row_checked(int row) const;
    void set_row_checked(int row, bool checked);
    // The "重发" button of a row (made on demand), null for a text cell.
    QPushButton* row_retry_button(int row);
    // "已处理", "—", or "重发" for a button cell.
    QString row_action_text(int row) const;
    // The "截图" button of a failure with a picture (made on demand), else null.
    QPushButton* row_picture_button(int row);
    // Opens the viewer of a record's failure picture; false when it has none.
    bool show_failure_picture(long long id);

    QLineEdit* publish_record_search = nullptr;
    QComboBox* publish_record_status = nullptr;
    QTableWidget* publish_record_table = nullptr;
    QPushButton* open_log_button = nullptr;
    QLabel* record_source_label = nullptr;
    QPushButton* query_button = nullptr;
    QPushButton* retry_button = nullptr;
    QPushButton* delete_button = nullptr;
    QPushButton* clear_button = nullptr;

    // For every shown record: its id and status (the tick is in the row).
    struct RecordCheck {
        long long id = 0;
        std::string status;
        bool retryable = false;
        bool has_picture = false;
        // A "待核验" record whose attempt is still open, and when it started.
        bool pending = false;
        double attempt_started = 0;
    };
    std::vector<RecordCheck> publish_record_checks;
    const PublishRecord* shown_record(long long id) const;
    void verify_pending_record(long long id);
    // Asks (showing when the attempt started; No by default), then hands
    // the record to the window's action.
    void confirm_unpublished_record(long long id, double attempt_started);

signals:
    void refreshed();
    void refreshed_in_background();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange_toolbar();
    void ensure_visible_action_cells();
    QWidget* ensure_action_cell(int row);
    void log(const QString& line);
    void show_read(RecordsPageRead read);

    PublishRecordStore* records_;
    // The records shown, row by row, and which of them had a retry button
    // and a picture.
    std::vector<PublishRecord> shown_;
    std::set<long long> shown_retryable_;
    std::set<long long> shown_pictured_;
    bool rehearsal_ = false;
    JsonStore& store_;
    Prompt& prompt_;
    std::filesystem::path app_dir_;
    RecordsPageActions actions_;
    QGridLayout* toolbar_ = nullptr;
    QWidget* toolbar_left_ = nullptr;
    QWidget* toolbar_right_ = nullptr;
    // Results of background reads are drawn only while they belong to the
    // latest store, search and filter (epoch) and are newer than the rows
    // shown (sequence): a poll that outpaces the reads still sees rows.
    unsigned long long read_epoch_ = 0;
    unsigned long long read_requested_ = 0;
    unsigned long long read_shown_ = 0;
    std::unique_ptr<CoalescedRunner> reader_;
};

}  // namespace orvane
