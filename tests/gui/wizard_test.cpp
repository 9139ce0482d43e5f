// The task wizard as an operator drives it, offscreen: a local task from a
// scanned folder to a sheet read back through the task service, a cloud task
// through an HTTPS stand-in of the cloud editing service, the caption pool's
// files, AI captions from two providers, edit mode, and the window rules.
#include "gui/wizard/publish_task_dialog.h"

#include "ai_copy/ai_copy_config.h"
#include "cloud/cloud_video_client.h"
#include "common/app_info.h"
#include "gui/main_window.h"
#include "gui/tasks/tasks_page.h"
#include "gui/wizard/wizard_workers.h"
#include "scripted_prompt.h"
#include "window_test_support.h"
#include "store/json_store.h"
#include "support/chat_service_fake.h"
#include "support/local_ca.h"
#include "support/test_support.h"
#include "tasks/task_service.h"
#include "tasks/task_sheet_format.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QTabWidget>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvane {
namespace {

using orvane::testing::ChatServiceFake;
using orvane::testing::ScriptedPrompt;
using orvane::testing::TempDir;

// Polls a condition while keeping the event loop running, which results from worker threads need
// in order to arrive. The condition is tested before the clock, so one that already holds succeeds
// whatever the timeout. Returns false on timeout and leaves the failure to the caller's ASSERT or
// EXPECT.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Creates missing parent folders and truncates an existing file, so calling it again for the same
// path is harmless. The content is five bytes of text: the tests depend on the file's name, not on
// playable video.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "video";
}

// Gives one entry for each row, with "" for a cell that is missing or not a string, so positions
// stay aligned with the rows. The type check comes first because indexing a const JSON object with
// an absent key is undefined.
std::vector<std::string> column(const TaskRows& rows, const char* header) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.value(header, Json()).is_string() ? r[header].get<std::string>() : "");
    return out;
}

std::string text(const QLabel* label) { return label->text().toStdString(); }

// The cloud editing service on 127.0.0.1 over HTTPS: one user's task list
// and each task's finished video addresses.
class CloudStandIn {
public:
    // Starts in a fixed order: routes first, then the port, then the listening thread. Binding
    // before listening means the port is known at once, and waiting for is_running() lets a test
    // send requests as soon as the constructor returns.
    CloudStandIn() {
        const auto& c = orvane::testing::local_certificates();
        server_ = std::make_unique<httplib::SSLServer>(c.cert.c_str(), c.key.c_str());
        // Handlers run on the server's threads while the test thread may change the same maps,
        // hence the lock. An unknown user id inserts an empty list and so yields a page with total
        // 0.
        server_->Get("/prod-api/apis/queryVideoEditList", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            ++listings;
            page(req, res, tasks[req.get_param_value("userId")]);
        });
        server_->Get("/prod-api/apis/queryVideoDetails", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            page(req, res, videos[req.get_param_value("id")]);
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(5ms);
    }
    // stop() has to come before join(): the thread sits in listen_after_bind() until the server is
    // stopped, and a std::thread destroyed while joinable ends the process.
    ~CloudStandIn() {
        server_->stop();
        thread_.join();
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/prod-api/apis"; }
    // No route is registered under /v/, so these addresses can be listed but the server has no
    // video to hand out for them.
    std::string video(const std::string& name) const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/v/" + name;
    }
    // Writes the address, the certificate authority for the local certificate, and the user id
    // whose list is served. The id has to match a key in tasks for the listing to have entries.
    void configure(JsonStore& store, const std::string& user = "u-1") {
        store.set_setting(SETTING_CLOUD_SERVICE_URL, base());
        store.set_setting(SETTING_CLOUD_SERVICE_CA_FILE, path_text(orvane::testing::local_certificates().ca));
        store.set_setting(SETTING_CLOUD_USER_ID, user);
    }

    // Guards tasks, videos and listings. Tests fill the maps before the first request and take the
    // lock for changes made after requests have started.
    std::mutex mutex;
    std::map<std::string, std::vector<Json>> tasks;
    std::map<std::string, std::vector<Json>> videos;
    // Counts requests for the task list, not those for video details, so a test can show that a
    // refused sync never reached the service.
    int listings = 0;

private:
    // Page numbers start at 1. With three entries and a page size of 2, page 1 holds indexes 0 and
    // 1 and page 2 holds index 2; a page past the end is empty. Both parameters must be present
    // and numeric, since std::stoi throws otherwise.
    static void page(const httplib::Request& req, httplib::Response& res, const std::vector<Json>& all) {
        int number = std::stoi(req.get_param_value("pageNum"));
        int size = std::stoi(req.get_param_value("pageSize"));
        Json rows = Json::array();
        for (size_t i = static_cast<size_t>((number - 1) * size); i < all.size() && rows.size() < size_t(size); ++i)
            rows.push_back(all[i]);
        // total is the size of the whole list, not of this page, so a client can tell whether more
        // pages remain.
        res.set_content(Json{{"code", 200}, {"msg", "操作成功"}, {"rows", rows}, {"total", all.size()}}.dump(),
                        "application/json");
    }

    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
};

// Each test gets its own instance, and with it a fresh folder, store, service and prompt. Dialogs
// keep pointers and callbacks into the fixture; the tests hold them in local variables, which are
// destroyed before these members.
class WizardTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<JsonStore>(config_file(dir.path()));
        service = std::make_unique<TaskService>(dir.path());
        // This sets the path and creates nothing. A test makes the folder itself, through touch()
        // or create_directories().
        media = dir / "素材";
    }

    Account add(const std::string& name, const std::string& group = "", const std::string& status = ACCOUNT_STATUS_OK) {
        return orvane::testing::add_test_account(*store, dir.path(), name, group, status);
    }

    // Builds a wizard whose prompts, file choosers and run-state callback all lead back to the
    // fixture. Without edit_path it is a new task; with one it edits that sheet, using the
    // settings and batch given. The accounts are read from the store at this moment, so add() has
    // to be called first.
    std::unique_ptr<PublishTaskDialog> open(std::optional<std::string> edit_path = std::nullopt, Json settings = Json::object(),
                                            Json batch = Json::object()) {
        WizardOwner owner;
        owner.store = store.get();
        owner.app_dir = dir.path();
        owner.prompt = &prompt;
        owner.set_run_state = [this](const std::string& file, const std::string& account, const std::string& state) {
            run_states.push_back(file + "|" + account + "|" + state);
        };
        // The options are copied as they are now. A test that changes ai_options afterwards has to
        // open another dialog for the change to count.
        owner.ai_options = ai_options;
        owner.chooser.folder = [this](QWidget*, const QString& title) {
            chooser_titles.push_back(title.toStdString());
            return QString::fromStdString(path_text(media));
        };
        // The lambda reads open_answer when the chooser is asked, not when the dialog opens, so a
        // test can change the answer between two imports. The folder and save choosers work the
        // same way.
        owner.chooser.open_file = [this](QWidget*, const QString& title, const QString& filter) {
            chooser_titles.push_back(title.toStdString() + "|" + filter.toStdString());
            return QString::fromStdString(path_text(open_answer));
        };
        owner.chooser.save_file = [this](QWidget*, const QString& title, const QString& proposed, const QString& filter) {
            chooser_titles.push_back(title.toStdString() + "|" + proposed.toStdString() + "|" + filter.toStdString());
            return QString::fromStdString(path_text(save_answer));
        };
        auto dialog = std::make_unique<PublishTaskDialog>(*service, store->accounts(), std::move(owner), nullptr,
                                                          edit_path, settings, batch);
        // show() returns at once, unlike exec(), which leaves the test body free to drive the open
        // dialog step by step.
        dialog->show();
        return dialog;
    }

    // Name and accounts filled, the folder scanned, on step 3.
    std::unique_ptr<PublishTaskDialog> to_settings_step(int videos = 3) {
        // The files are v0.mp4, v1.mp4 and so on, names the caption tests refer to. At least one
        // signed-in account must have been added, or the wizard would stay on the account step.
        for (int i = 0; i < videos; ++i) touch(media / ("v" + std::to_string(i) + ".mp4"));
        auto d = open();
        d->task_name_edit->setText(QStringLiteral("七月推广"));
        d->go_next();
        d->go_next();
        d->folder_edit->setText(QString::fromStdString(path_text(media)));
        d->go_next();
        // EXPECT is used because this function returns a value, which the ASSERT macros do not
        // allow.
        EXPECT_TRUE(wait_until([&] { return !d->scanning(); }));
        d->go_next();
        EXPECT_EQ(d->step(), 3);
        return d;
    }

    TempDir dir;
    std::unique_ptr<JsonStore> store;
    std::unique_ptr<TaskService> service;
    ScriptedPrompt prompt;
    AiCallOptions ai_options;
    fs::path media;
    // The path returned by the next import dialog; save_answer does the same for export.
    fs::path open_answer;
    fs::path save_answer;
    // One entry for each chooser call: the title, then for file choosers the proposed name, where
    // there is one, and the filter, joined with "|".
    std::vector<std::string> chooser_titles;
    // Collects "sheet|account|state" in call order, so a test can compare both the content and the
    // order.
    std::vector<std::string> run_states;
};

// ---- a new local task, start to finish ---------------------------------------------------

TEST_F(WizardTest, LocalTaskFromAScannedFolderToAGeneratedSheet) {
    // Three accounts are added and two are signed in. Of the six files, the jpg and the flv are
    // not counted as videos, which leaves four, two for each selected account.
    add("小店日常", "美妆");
    add("口红试色", "美妆", ACCOUNT_STATUS_EXPIRED);
    add("数码小白", "数码");
    touch(media / "B.mp4");
    touch(media / "a.MP4");
    touch(media / "子" / "c.mov");
    touch(media / "子" / "封面.jpg");
    touch(media / "子" / "深" / "d.webm");
    touch(media / "e.flv");

    auto d = open();
    EXPECT_EQ(d->windowTitle(), QStringLiteral("新建发布任务"));
    EXPECT_EQ(d->size(), QSize(WIZARD_WIDTH, WIZARD_HEIGHT));
    EXPECT_EQ(d->minimumSize(), QSize(WIZARD_MIN_WIDTH, WIZARD_MIN_HEIGHT));
    EXPECT_EQ(d->back_button->text(), QStringLiteral("取消"));
    EXPECT_EQ(text(d->step_label), "第 1 步，共 4 步");

    // Step 0: a name is required.
    d->task_name_edit->setText(QStringLiteral("   "));
    d->go_next();
    EXPECT_EQ(prompt.last().title, "缺少任务名称");
    EXPECT_EQ(prompt.last().text, "请填写任务名称。");
    EXPECT_EQ(d->step(), 0);
    // The surrounding spaces are dropped: the sheet is later expected as "七月推广.xlsx".
    d->task_name_edit->setText(QStringLiteral(" 七月推广 "));
    QTest::keyClick(d->task_name_edit, Qt::Key_Return);  // Enter is next
    EXPECT_EQ(d->step(), 1);
    EXPECT_EQ(d->back_button->text(), QStringLiteral("上一步"));

    // Step 1: only signed-in accounts start checked.
    EXPECT_EQ(d->account_count_label->text(), QStringLiteral("已选择 2 个账号"));
    EXPECT_FALSE(d->account_checks[1]->isChecked());
    d->go_next();
    EXPECT_EQ(d->step(), 2);
    EXPECT_EQ(text(d->step_bar), "✓  基本信息     ✓  选择账号     3  选择素材     4  发布设置");

    // Step 2: a typed folder is scanned by next, which stays.
    d->go_next();
    EXPECT_EQ(prompt.last().title, "未选择素材");
    d->folder_edit->setText(QString::fromStdString(path_text(media)));
    d->go_next();
    EXPECT_EQ(d->step(), 2);
    // Checked before wait_until lets events through again, while the scan's result is still to
    // come. Both buttons stay disabled during that time, so a second scan cannot be started from
    // them.
    EXPECT_TRUE(d->scanning());
    EXPECT_FALSE(d->next_button->isEnabled());
    EXPECT_FALSE(d->choose_folder_button->isEnabled());
    ASSERT_TRUE(wait_until([&] { return !d->scanning(); }));
    EXPECT_TRUE(d->next_button->isEnabled());
    EXPECT_EQ(text(d->scan_label),
              "扫描结果：当前文件夹及全部子文件夹共发现 4 个视频；已选 2 个账号，按文件排序平均分配。");
    ASSERT_EQ(d->allocation_table->rowCount(), 2);
    EXPECT_EQ(d->allocation_table->item(0, 0)->text(), QStringLiteral("小店日常"));
    EXPECT_EQ(d->allocation_table->item(0, 1)->text(), QStringLiteral("2 条"));
    // The second account's line names the same workbook: one sheet serves the whole task, and its
    // rows are divided among the accounts.
    EXPECT_EQ(d->allocation_table->item(1, 2)->text(), QStringLiteral("七月推广.xlsx"));
    EXPECT_EQ(d->allocation_table->item(1, 3)->text(), QStringLiteral("任务表格目录"));
    d->go_next();
    EXPECT_EQ(d->step(), 3);
    EXPECT_EQ(d->next_button->text(), QStringLiteral("确认设置并生成任务表格 →"));
    EXPECT_EQ(d->copy_count_label->text(), QStringLiteral("已选素材 4 条 · 文案生成数量自动同步"));

    // Step 3: a shared caption, one pool entry by file name, a location.
    d->caption_edit->setPlainText(QStringLiteral(" 夏日上新 "));
    d->topic_edit->setPlainText(QStringLiteral("#夏日 #上新"));
    // A pool that is not empty takes precedence over the shared caption typed above. The shared
    // text appears in none of the four rows but is still saved with the task's settings.
    d->set_copy_pool({CopyEntry{"c.mov", "专属文案", "#专属"}});
    d->copy_rule_combo->setCurrentIndex(0);
    d->location_edit->setText(QStringLiteral("上海"));
    d->interval_edit->setText(QStringLiteral("40-60"));
    d->go_next();
    ASSERT_EQ(prompt.last().title, "生成完成") << prompt.last().text;
    EXPECT_EQ(d->result(), QDialog::Accepted);

    const std::string sheet = path_text(service->task_dir() / "七月推广.xlsx");
    TaskRows rows = TaskService::read_task(sheet);
    EXPECT_EQ(column(rows, ACCOUNT_NAME_HEADER), (std::vector<std::string>{"小店日常", "小店日常", "数码小白", "数码小白"}));
    // The order ignores letter case, which puts a.MP4 before B.mp4, and files in subfolders
    // follow. Accounts take consecutive runs of this order: the first two files, then the last
    // two.
    EXPECT_EQ(column(rows, MEDIA_PATH_HEADER),
              (std::vector<std::string>{path_text(media / "a.MP4"), path_text(media / "B.mp4"),
                                        path_text(media / "子" / "c.mov"), path_text(media / "子" / "深" / "d.webm")}));
    // One pool entry: c.mov by name, every other file by the cycle.
    EXPECT_EQ(column(rows, CAPTION_HEADER), (std::vector<std::string>(4, "专属文案")));
    EXPECT_EQ(column(rows, LOCATION_HEADER), (std::vector<std::string>(4, "上海")));
    EXPECT_EQ(column(rows, PUBLISH_TIME_HEADER), (std::vector<std::string>(4, "立即发布")));
    EXPECT_EQ(column(rows, PUBLISH_TYPE_HEADER), (std::vector<std::string>(4, "本地发布")));

    // The batch is stored under the sheet's file name, without its folder. It lists the selected
    // accounts, so the expired one is absent, and keeps the caption with its spaces trimmed.
    Json batch = store->task_batch("七月推广.xlsx");
    EXPECT_EQ(batch["batch_name"], "七月推广");
    EXPECT_EQ(batch["accounts"], Json::array({"小店日常", "数码小白"}));
    EXPECT_EQ(batch["settings"]["source_folder"], path_text(media));
    EXPECT_EQ(batch["settings"]["caption"], "夏日上新");
    EXPECT_EQ(batch["settings"]["interval"], "40-60");
    EXPECT_EQ(batch["settings"]["copy_pool"].size(), 1u);
    EXPECT_EQ(store->task_progress_snapshot("七月推广.xlsx").total, 4);
    EXPECT_NE(prompt.last().text.find("表格内包含 2 个TikTok账号。"), std::string::npos);
}

// Runs the same task name twice in one folder. The first run shows the fallback to the shared
// caption; the second shows that an existing sheet is refused, not overwritten.
TEST_F(WizardTest, AnEmptyPoolGivesEveryRowTheSharedCaptionAndGenerationErrorsKeepTheWizardOpen) {
    add("A");
    auto d = to_settings_step(2);
    d->caption_edit->setPlainText(QStringLiteral("统一"));
    d->go_next();
    ASSERT_EQ(prompt.last().title, "生成完成");
    EXPECT_EQ(column(TaskService::read_task(path_text(service->task_dir() / "七月推广.xlsx")), CAPTION_HEADER),
              (std::vector<std::string>{"统一", "统一"}));

    // The same name again: a critical box, the wizard stays with what was entered.
    auto again = to_settings_step(2);
    again->caption_edit->setPlainText(QStringLiteral("第二次"));
    again->go_next();
    EXPECT_EQ(prompt.last().kind, "critical");
    EXPECT_EQ(prompt.last().title, "生成失败");
    EXPECT_NE(prompt.last().text.find("已经存在"), std::string::npos);
    // After a failed generation the dialog is still on the last step with its text intact, so the
    // operator can go back, change the name and try again.
    EXPECT_EQ(again->step(), 3);
    EXPECT_TRUE(again->isVisible());
    EXPECT_EQ(again->caption_edit->toPlainText(), QStringLiteral("第二次"));
}

TEST_F(WizardTest, AFolderWithoutVideosIsRefusedOnTheMaterialStep) {
    add("A");
    // The folder has to exist: a missing one fails in the scan itself, while an empty one scans
    // normally and is refused when the operator tries to move on.
    fs::create_directories(media);
    auto d = open();
    d->task_name_edit->setText(QStringLiteral("七月推广"));
    d->go_next();
    d->go_next();
    d->folder_edit->setText(QString::fromStdString(path_text(media)));
    d->go_next();
    ASSERT_TRUE(wait_until([&] { return !d->scanning(); }));
    // The first call only scanned. This second one finds zero files and refuses.
    d->go_next();
    EXPECT_EQ(prompt.last().title, "素材文件夹为空");
    EXPECT_EQ(d->step(), 2);
    // A video arrives; a new scan finds it and the step opens.
    touch(media / "v.mp4");
    d->rescan_button->click();  // the same folder: "重新扫描" is for another one
    // Adding "/." gives a different text for the same folder. The wizard therefore treats it as
    // not yet scanned, and the next call scans again and picks up the new file.
    d->folder_edit->setText(QString::fromStdString(path_text(media / ".")));
    d->go_next();
    ASSERT_TRUE(wait_until([&] { return !d->scanning(); }));
    d->go_next();
    EXPECT_EQ(d->step(), 3);
}

TEST_F(WizardTest, ATaskWithoutAnyCaptionAsksBeforeItIsGenerated) {
    add("A");
    auto d = to_settings_step(2);
    // Neither the shared caption nor the pool has text, so a question comes first. No answer is
    // queued, the wizard stays open and no sheet is written.
    d->go_next();
    ASSERT_EQ(prompt.last().title, "没有文案");
    EXPECT_EQ(prompt.last().default_answer, DefaultAnswer::No);
    EXPECT_TRUE(d->isVisible());
    EXPECT_FALSE(fs::exists(service->task_dir() / "七月推广.xlsx"));
    // A pool entry with a caption is enough.
    d->set_copy_pool({CopyEntry{"", "夏日上新", ""}});
    // No answer is queued here either. Reaching "生成完成" shows that the question was not asked
    // again.
    d->go_next();
    ASSERT_EQ(prompt.last().title, "生成完成") << prompt.last().text;
}

// Puts an emoji name, a name that is not valid UTF-8 and a folder link pointing back to its own
// parent into one scan. Two of the three videos are usable.
TEST_F(WizardTest, ScanningOddFoldersGivesASoundResultOrAClearMessage) {
    add("A");
    touch(media / "😀 表情.mp4");
    // The bytes ff and fe never occur in valid UTF-8. The space after \xfe also ends the escape,
    // which would otherwise swallow any hex digits that followed.
    touch(media / "子" / std::string("bad\xff\xfe name.mp4"));
    touch(media / "子" / "ok.mkv");
    // The link leads back to the folder that contains it, so a scan that followed it would meet
    // ok.mkv again and again under longer paths.
    fs::create_directory_symlink(media / "子", media / "子" / "loop");
    auto d = open();
    d->task_name_edit->setText(QStringLiteral("奇怪的文件夹"));
    d->go_next();
    d->go_next();
    d->choose_folder_button->click();  // chooses and scans at once
    EXPECT_EQ(chooser_titles.back(), "选择素材总文件夹");
    ASSERT_TRUE(wait_until([&] { return !d->scanning(); }));
    // The loop is not followed; the name a sheet cannot hold is left out
    // and the operator told so.
    EXPECT_EQ(d->files().size(), 2u);
    EXPECT_NE(text(d->scan_label).find("共发现 2 个视频"), std::string::npos);
    EXPECT_NE(text(d->scan_label).find("另有 1 个视频的文件名含无法识别的字符"), std::string::npos);
    // "重新扫描" of the folder just scanned does nothing.
    d->rescan_button->click();
    // The flag is false straight after the click, so no scan was started at all, rather than one
    // having finished quickly.
    EXPECT_FALSE(d->scanning());
    d->go_next();
    prompt.questions.push_back(true);  // generate without captions
    d->go_next();
    ASSERT_EQ(prompt.last().title, "生成完成") << prompt.last().text;
    TaskRows rows = TaskService::read_task(path_text(service->task_dir() / "奇怪的文件夹.xlsx"));
    EXPECT_EQ(column(rows, MEDIA_PATH_HEADER),
              (std::vector<std::string>{path_text(media / "😀 表情.mp4"), path_text(media / "子" / "ok.mkv")}));

    // A folder that does not exist: the scan fails with its reason.
    auto missing = open();
    missing->task_name_edit->setText(QStringLiteral("x"));
    missing->go_next();
    missing->go_next();
    missing->folder_edit->setText(QString::fromStdString(path_text(dir / "没有")));
    missing->go_next();
    ASSERT_TRUE(wait_until([&] { return !missing->scanning(); }));
    EXPECT_EQ(prompt.last().title, "扫描失败");
    EXPECT_EQ(prompt.last().text, "素材文件夹不存在。");
    EXPECT_EQ(text(missing->scan_label), "扫描失败，请检查文件夹后重试。");
    EXPECT_EQ(missing->step(), 2);
    // A failed scan has to give the button back, or the operator could not correct the path and
    // try again.
    EXPECT_TRUE(missing->next_button->isEnabled());
}

// ---- accounts ---------------------------------------------------------------------------

TEST_F(WizardTest, GroupFilterSelectsVisibleCardsOnlyAndTheCountKeepsTheOthers) {
    // Covers two groups, one account without a group and one that is not signed in. The indexes
    // into account_checks and account_cards follow the order in which the accounts are added here.
    add("美1", "美妆");
    add("美2", "美妆", ACCOUNT_STATUS_UNCHECKED);
    add("数1", "数码");
    add("无组", "");
    auto d = open();
    std::vector<QString> groups;
    for (int i = 0; i < d->group_filter->count(); ++i) groups.push_back(d->group_filter->itemText(i));
    // After "全部分组" the names are in code point order: 数, 未, 美. The entry for accounts without a
    // group is sorted among the others, not placed last.
    EXPECT_EQ(groups, (std::vector<QString>{QStringLiteral("全部分组"), QStringLiteral("数码"), QStringLiteral("未分组"),
                                            QStringLiteral("美妆")}));
    d->task_name_edit->setText(QStringLiteral("t"));
    d->go_next();
    d->select_none_button->click();
    EXPECT_EQ(d->account_count_label->text(), QStringLiteral("已选择 0 个账号"));
    d->go_next();
    EXPECT_EQ(prompt.last().text, "请至少选择一个发布账号。");
    EXPECT_EQ(d->step(), 1);
    d->account_checks[2]->setChecked(true);  // 数1, by hand
    d->group_filter->setCurrentText(QStringLiteral("美妆"));
    EXPECT_TRUE(d->account_cards[2]->isHidden());
    // Select all acts on the visible cards: it checks 美1 and 美2, leaves the hidden 无组 unchecked
    // and keeps the hidden 数1 checked, which makes three.
    d->select_all_button->click();
    EXPECT_TRUE(d->account_checks[1]->isChecked());  // not signed in, checked by the operator's choice
    EXPECT_FALSE(d->account_checks[3]->isChecked());
    EXPECT_EQ(d->account_count_label->text(), QStringLiteral("已选择 3 个账号"));
    std::vector<std::string> names;
    for (const auto& a : d->selected_accounts()) names.push_back(a.name);
    // The selection comes back in the order of the account list, although 数1 was checked first.
    EXPECT_EQ(names, (std::vector<std::string>{"美1", "美2", "数1"}));
}

// ---- the cloud source ---------------------------------------------------------------------

TEST_F(WizardTest, CloudTaskThroughTheServiceWithSnapshotAndChangedCountRefusal) {
    // Takes a cloud task through four stages: refusal without a user id, listing, a snapshot that
    // fixes the videos, and a second snapshot refused because the service has fewer videos than
    // asked for. The sheet is generated after the number is lowered to fit.
    add("云账号A");
    add("云账号B");
    CloudStandIn cloud;
    // The three tasks cover partly finished (3 of 5), nothing finished (0 of 2) and fully finished
    // (1 of 1).
    cloud.tasks["u-1"] = {
        Json{{"id", "t1"}, {"taskName", "夏日混剪"}, {"publishNum", 5}, {"completeNum", 3}, {"taskType", "混剪"}},
        Json{{"id", "t2"}, {"taskName", "冬季"}, {"publishNum", 2}, {"completeNum", 0}, {"taskType", "混剪"}},
        Json{{"id", "t3"}, {"taskName", "Summer B"}, {"publishNum", 1}, {"completeNum", 1}, {"taskType", "混剪"}},
    };
    cloud.videos["t1"] = {Json(cloud.video("1.mp4")), Json(cloud.video("2.mp4")), Json(cloud.video("3.mp4"))};
    cloud.videos["t3"] = {Json(cloud.video("b.mp4"))};

    auto d = open();
    d->task_name_edit->setText(QStringLiteral("云端任务"));
    d->cloud_source_radio->setChecked(true);
    EXPECT_EQ(d->source_type(), SOURCE_CLOUD);
    d->go_next();
    d->go_next();
    EXPECT_EQ(d->material_stack->currentIndex(), 1);
    EXPECT_TRUE(d->allocation_table->isHidden());
    EXPECT_EQ(text(d->material_heading), "选择云端剪辑任务");

    // Without the operator's cloud id nothing is asked of the service.
    d->cloud_sync_button->click();
    EXPECT_EQ(prompt.last().kind, "warning");
    EXPECT_NE(prompt.last().text.find("cloud_user_id"), std::string::npos);
    EXPECT_EQ(cloud.listings, 0);

    cloud.configure(*store);
    // A new dialog is opened after configure(), so this one works with the cloud settings from the
    // start. The earlier dialog d stays open but is no longer used.
    auto c = open();
    c->task_name_edit->setText(QStringLiteral("云端任务"));
    c->cloud_source_radio->setChecked(true);
    c->go_next();
    c->go_next();
    c->go_next();  // nothing selected yet
    EXPECT_EQ(prompt.last().title, "未选择云端任务");
    c->cloud_sync_button->click();
    EXPECT_FALSE(c->cloud_sync_button->isEnabled());
    EXPECT_FALSE(c->next_button->isEnabled());
    ASSERT_TRUE(wait_until([&] { return !c->cloud_listing(); }));
    EXPECT_EQ(text(c->cloud_status_label), "已同步 3 个云端剪辑任务。");
    ASSERT_EQ(c->cloud_table->rowCount(), 3);
    // Column 0 holds a container with the checkbox inside it, so the box is searched for; column 4
    // holds the spin box itself, so a cast is enough.
    auto check = [&](int row) { return c->cloud_table->cellWidget(row, 0)->findChild<QCheckBox*>(); };
    auto spin = [&](int row) { return qobject_cast<QSpinBox*>(c->cloud_table->cellWidget(row, 4)); };
    EXPECT_FALSE(check(1)->isEnabled());
    EXPECT_EQ(c->cloud_table->item(1, 5)->text(), QStringLiteral("尚无已完成视频"));
    EXPECT_EQ(spin(0)->value(), 3);
    // The limit is the number of finished videos, 3, not the 5 that were ordered.
    EXPECT_EQ(spin(0)->maximum(), 3);
    // The filter ignores surrounding spaces and letter case: " summer " still finds "Summer B" in
    // row 2. Rows are hidden, not removed, so the row numbers used below stay valid.
    c->cloud_filter_edit->setText(QStringLiteral(" summer "));
    EXPECT_TRUE(c->cloud_table->isRowHidden(0));
    EXPECT_FALSE(c->cloud_table->isRowHidden(2));
    c->cloud_filter_edit->clear();
    check(0)->setChecked(true);
    check(2)->setChecked(true);
    spin(2)->setValue(0);  // checked but 0: not selected
    EXPECT_EQ(c->cloud_count_label->text(), QStringLiteral("已选 1 个任务，共 3 条视频"));
    spin(0)->setValue(2);
    EXPECT_EQ(c->cloud_count_label->text(), QStringLiteral("已选 1 个任务，共 2 条视频"));

    c->go_next();  // the snapshot starts and, once fixed, moves on by itself
    EXPECT_TRUE(c->cloud_snapshotting());
    ASSERT_TRUE(wait_until([&] { return !c->cloud_snapshotting(); }));
    ASSERT_EQ(c->step(), 3) << prompt.last().title << prompt.last().text;
    ASSERT_EQ(c->cloud_items().size(), 2u);
    EXPECT_EQ(c->cloud_items()[1]["row_index"], 1);
    // For a cloud task, files() holds the local paths at which the videos will be stored later.
    // These paths also become the media column of the sheet.
    EXPECT_EQ(c->files()[0], c->cloud_items()[0]["cache_path"].get<std::string>());
    EXPECT_EQ(text(c->cloud_status_label), "已固定 2 条视频；执行到对应行时按需下载。");
    // No video was downloaded for the snapshot.
    EXPECT_FALSE(fs::exists(c->files()[0]));

    // A changed number box forces a new snapshot; the service now has fewer.
    c->go_back();
    spin(0)->setValue(3);
    // The old snapshot is dropped as soon as the number changes, before another request is made,
    // so its two items cannot be used for a request of three.
    EXPECT_TRUE(c->cloud_items().empty());
    {
        // The server has already been serving requests, so the map is changed under its lock. Task
        // t1 now has two videos while the wizard asks for three.
        std::lock_guard lock(cloud.mutex);
        cloud.videos["t1"].pop_back();
    }
    c->go_next();
    ASSERT_TRUE(wait_until([&] { return !c->cloud_snapshotting(); }));
    EXPECT_EQ(prompt.last().title, "云端视频数量已变化");
    EXPECT_EQ(prompt.last().text, "期望 3 条，当前读取到 2 条，请重新同步。");
    EXPECT_EQ(c->step(), 2);
    // A refused snapshot leaves no items behind: the two videos that were read are not kept as a
    // partial result.
    EXPECT_TRUE(c->cloud_items().empty());

    spin(0)->setValue(2);
    c->go_next();
    ASSERT_TRUE(wait_until([&] { return !c->cloud_snapshotting(); }));
    ASSERT_EQ(c->step(), 3);
    prompt.questions.push_back(true);  // generate without captions
    c->go_next();
    ASSERT_EQ(prompt.last().title, "生成完成") << prompt.last().text;
    const std::string sheet = path_text(service->task_dir() / "云端任务.xlsx");
    TaskRows rows = TaskService::read_task(sheet);
    EXPECT_EQ(column(rows, MEDIA_PATH_HEADER),
              (std::vector<std::string>{c->files()[0], c->files()[1]}));
    // Two videos over two accounts give one row each.
    EXPECT_EQ(column(rows, ACCOUNT_NAME_HEADER), (std::vector<std::string>{"云账号A", "云账号B"}));
    Json settings = store->task_batch("云端任务.xlsx")["settings"];
    EXPECT_EQ(settings["source_type"], "cloud");
    EXPECT_EQ(settings["source_label"], "云端剪辑素材");
    EXPECT_EQ(settings["source_folder"], "");
    EXPECT_EQ(settings["cloud_task_ids"], Json::array({"t1"}));
    // Item 1 belongs to sheet row 1, both counted from 0. The remote address is saved beside the
    // cache path because the video still has to be fetched when that row is executed.
    EXPECT_EQ(settings["cloud_items"][1]["row_index"], 1);
    EXPECT_EQ(settings["cloud_items"][1]["remote_url"], cloud.video("2.mp4"));
}

TEST_F(WizardTest, ACloudListingFailureKeepsTheStep) {
    add("A");
    // The test counts on nothing answering at this port, so the listing fails while connecting.
    store->set_setting(SETTING_CLOUD_SERVICE_URL, std::string("https://127.0.0.1:9/prod-api/apis"));
    store->set_setting(SETTING_CLOUD_USER_ID, std::string("u"));
    auto d = open();
    d->task_name_edit->setText(QStringLiteral("t"));
    d->cloud_source_radio->setChecked(true);
    d->go_next();
    d->go_next();
    d->cloud_sync_button->click();
    ASSERT_TRUE(wait_until([&] { return !d->cloud_listing(); }));
    EXPECT_EQ(prompt.last().title, "同步云端任务失败");
    // The text depends on the network error, so the test checks that there is a message and not
    // what it says.
    EXPECT_FALSE(prompt.last().text.empty());
    EXPECT_EQ(text(d->cloud_status_label), "同步失败，请检查网络后重试。");
    EXPECT_TRUE(d->cloud_sync_button->isEnabled());
    EXPECT_EQ(d->step(), 2);
    // Switching the source back brings the local list back.
    d->local_source_radio->setChecked(true);
    EXPECT_EQ(d->material_stack->currentIndex(), 0);
}

// ---- the caption pool -------------------------------------------------------------------------

TEST_F(WizardTest, PoolImportEditExportRoundTrip) {
    add("A");
    auto d = to_settings_step(2);
    d->settings_tabs->setCurrentIndex(1);
    d->add_manual_copy();
    EXPECT_EQ(prompt.last().title, "内容为空");
    d->caption_edit->setPlainText(QStringLiteral("  手写文案 "));
    d->add_copy_button->click();
    // The typed text is trimmed, and an entry added by hand has no file name.
    EXPECT_EQ(d->copy_pool(), (CopyPool{CopyEntry{"", "手写文案", ""}}));

    open_answer = dir / "导入.csv";
    // The sample packs several CSV cases together: a byte order mark, a header line, CRLF line
    // ends, a quoted caption containing a comma, and a row whose file name and topic are empty. It
    // adds two entries to the one typed by hand, which makes three.
    orvane::testing::write_text(open_answer, "\xEF\xBB\xBF视频文件名,文案,话题\r\nv0.mp4,\"第一, 条\",#一\r\n,第二条,\r\n");
    d->copy_mode_combo->setCurrentIndex(1);
    EXPECT_EQ(d->copy_mode_stack->currentIndex(), 1);
    d->import_copy_button->click();
    EXPECT_EQ(chooser_titles.back(), "导入文案|文案文件 (*.xlsx *.csv *.txt)");
    EXPECT_EQ(prompt.last().title, "导入完成");
    EXPECT_EQ(prompt.last().text, "已导入 2 条文案。");
    ASSERT_EQ(d->copy_table->rowCount(), 3);

    // An edit in the table, then export and import into an empty pool.
    d->copy_table->item(2, 1)->setText(QStringLiteral("改过的第二条"));
    save_answer = dir / "导出.csv";
    d->export_copy_button->click();
    EXPECT_EQ(chooser_titles.back(), "导出文案池|TikTok文案池.csv|CSV 文件 (*.csv)");
    // Taken after the edit in the table, so the round trip below also checks that an edited cell
    // reaches the exported file.
    const CopyPool before = d->copy_pool();
    EXPECT_EQ(before[2].caption, "改过的第二条");
    d->clear_copy_button->click();
    EXPECT_EQ(d->copy_table->rowCount(), 0);
    open_answer = save_answer;
    d->import_copy_button->click();
    EXPECT_EQ(d->copy_pool(), before);

    // A file that cannot be read: nothing is appended, nothing is lost.
    open_answer = dir / "坏.csv";
    // This file can be opened, but its header has none of the expected column names. The import is
    // refused as a whole and the pool keeps its three entries.
    orvane::testing::write_text(open_answer, "a,b\n1,2\n");
    d->import_copy_button->click();
    EXPECT_EQ(prompt.last().title, "导入失败");
    EXPECT_EQ(d->copy_pool(), before);
    // The parent folder does not exist, so the file cannot be created and the export reports a
    // failure.
    save_answer = dir / "没有的文件夹" / "x.csv";
    d->export_copy_button->click();
    EXPECT_EQ(prompt.last().title, "导出失败");

    d->copy_table->clearSelection();
    // One selected cell is enough to remove its whole row. Cells in rows 0 and 2 are selected, so
    // the entry in the middle is the one that stays.
    d->copy_table->item(0, 2)->setSelected(true);
    d->copy_table->item(2, 0)->setSelected(true);
    d->remove_copy_button->click();
    EXPECT_EQ(d->copy_pool(), (CopyPool{before[1]}));

    // The pool reaches the sheet through the chosen rule.
    d->copy_rule_combo->setCurrentText(QStringLiteral("按顺序循环"));
    d->go_next();
    ASSERT_EQ(prompt.last().title, "生成完成");
    // With a single entry in the pool, the cycle gives both files the same caption. The comma
    // inside it has survived import, export and the sheet.
    EXPECT_EQ(column(TaskService::read_task(path_text(service->task_dir() / "七月推广.xlsx")), CAPTION_HEADER),
              (std::vector<std::string>{"第一, 条", "第一, 条"}));
}

// ---- AI captions ------------------------------------------------------------------------------

class WizardAiTest : public WizardTest {
protected:
    // The base SetUp has to run first because it creates the store that the configurations are
    // saved to. Both providers use the same fake service under different paths, so a request's
    // path tells which provider was meant.
    void SetUp() override {
        WizardTest::SetUp();
        std::vector<AiCopyConfig> configs = default_configs();
        configs[0].enabled = true;
        configs[0].api_key = "sk-deepseek";
        configs[0].api_url = chat.url("/deepseek");
        configs[1].enabled = true;
        configs[1].api_key = "sk-qwen";
        configs[1].api_url = chat.url("/qwen");
        configs[2].enabled = true;  // no key: shown, not usable
        save_ai_copy_configs(*store, configs);
        // Set before a test opens its wizard, since open() copies these options.
        ai_options.ca_file = chat.ca_file();
    }
    ChatServiceFake chat;
};

TEST_F(WizardAiTest, CaptionsFromTwoProvidersWithHalfTimingOut) {
    add("A");
    auto d = to_settings_step(4);
    d->settings_tabs->setCurrentIndex(1);
    d->copy_mode_combo->setCurrentIndex(2);
    ASSERT_EQ(d->ai_model_checks.size(), 3u);
    EXPECT_TRUE(d->ai_model_checks[0]->isEnabled());
    EXPECT_FALSE(d->ai_model_checks[2]->isEnabled());
    EXPECT_FALSE(d->ai_model_checks[2]->isChecked());
    // Every second file times out.
    ai_options.timeout = 1500ms;
    // The first dialog was opened with the earlier options, so it is replaced by one that copies
    // the short timeout.
    d.reset();
    d = to_settings_step(4);
    // The three entries cover what a run may meet: one without a file name, one for a file that
    // will get a new caption, and one for a file outside the task.
    d->set_copy_pool({CopyEntry{"", "无名", ""}, CopyEntry{"v0.mp4", "旧的", ""}, CopyEntry{"x.mp4", "保留", ""}});
    chat.set_responder([](const ChatServiceFake::Request& r) {
        const std::string f = r.filename();
        ChatServiceFake::Reply reply{200, ChatServiceFake::answer_body(ChatServiceFake::caption_json_for(f)), 0ms};
        // A delay of 6000 ms against a timeout of 1500 ms makes these two files fail. The choice
        // goes by file name, so the result does not depend on which provider gets which file or on
        // the order of the requests.
        if (f == "v1.mp4" || f == "v3.mp4") reply.delay = 6000ms;
        return reply;
    });
    d->ai_generate_button->click();
    EXPECT_TRUE(d->ai_generating());
    EXPECT_FALSE(d->ai_generate_button->isEnabled());
    // rfind with position 0 tests whether the text starts with this prefix; the numbers after it
    // vary while the run goes on.
    EXPECT_EQ(text(d->ai_progress_label).rfind("总进度", 0), 0u);
    ASSERT_TRUE(wait_until([&] { return !d->ai_generating(); }, 30000));
    EXPECT_TRUE(d->ai_generate_button->isEnabled());
    // Failed files count as done, so progress reaches 100% with two of four captions made.
    EXPECT_EQ(text(d->ai_progress_label), "总进度 100% · 成功 2/4 · 失败 2");
    EXPECT_EQ(prompt.last().title, "部分模型生成失败");
    EXPECT_EQ(prompt.last().text.rfind("其他模型的成功结果已保留：\n", 0), 0u);
    // The typed entry without a file name stays where it was.
    CopyPool pool = d->copy_pool();
    // Three entries before the run and four after it: v0.mp4 is replaced in its place, v2.mp4 is
    // appended, and the two files that timed out add nothing.
    ASSERT_EQ(pool.size(), 4u);
    EXPECT_EQ(pool[0], (CopyEntry{"", "无名", ""}));
    EXPECT_EQ(pool[1].filename, "v0.mp4");
    EXPECT_NE(pool[1].caption, "旧的");
    EXPECT_EQ(pool[2], (CopyEntry{"x.mp4", "保留", ""}));
    EXPECT_EQ(pool[3].filename, "v2.mp4");
    // Both providers were asked.
    std::set<std::string> paths;
    for (const auto& r : chat.requests()) paths.insert(r.path);
    EXPECT_EQ(paths, (std::set<std::string>{"/deepseek", "/qwen"}));
}

TEST_F(WizardAiTest, RefusalsCancelAndClosingWhileAWorkerRuns) {
    add("A");
    auto d = to_settings_step(3);
    d->settings_tabs->setCurrentIndex(1);
    d->copy_mode_combo->setCurrentIndex(2);
    for (auto* box : d->ai_model_checks) box->setChecked(false);
    // Called directly instead of through the button, to reach the check for a run without a chosen
    // model.
    d->start_ai_generation();
    EXPECT_EQ(prompt.last().title, "未选择模型");
    d->ai_model_checks[1]->setChecked(true);

    // With answers held back for 20 seconds, the runs below end because they are cancelled or
    // closed, not because a reply arrives.
    chat.set_delay(20000ms);
    d->set_copy_pool({CopyEntry{"", "不变", ""}});
    d->ai_generate_button->click();
    // Waits until a request is really under way; otherwise the cancel could come before the worker
    // had sent anything.
    ASSERT_TRUE(wait_until([&] { return chat.in_flight() > 0; }));
    EXPECT_TRUE(d->ai_cancel_button->isVisible());
    d->ai_cancel_button->click();
    ASSERT_TRUE(wait_until([&] { return !d->ai_generating(); }));
    EXPECT_EQ(d->copy_pool(), (CopyPool{CopyEntry{"", "不变", ""}}));
    EXPECT_TRUE(d->ai_generate_button->isEnabled());

    // Closing mid-run waits for nothing; the requests end and the result is dropped.
    d->ai_generate_button->click();
    ASSERT_TRUE(wait_until([&] { return chat.in_flight() > 0; }));
    QElapsedTimer timer;
    timer.start();
    d->reject();
    d.reset();
    // Destroying the dialog must not wait for the worker, or closing the window would freeze the
    // interface until the service answered.
    EXPECT_LT(timer.elapsed(), 500);
    // The requests were aborted: the worker's thread ends long before the
    // service would have answered, and its thread object goes with it.
    timer.restart();
    EXPECT_TRUE(wait_until([&] {
        // Deferred deletions are not handled by processEvents() when no event loop is running, as
        // in this test. They have to be sent explicitly, or the live count would never fall to
        // zero.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return WizardWorker::live_count() == 0;
    }));
    EXPECT_LT(timer.elapsed(), 5000);

    // No files: nothing to name captions after.
    auto empty = open();
    // This dialog never scanned a folder, so it has no file names to ask captions for and refuses
    // before starting a worker.
    empty->start_ai_generation();
    EXPECT_EQ(prompt.last().title, "没有素材");
}

TEST_F(WizardTest, ClosingDuringAScanLeavesTheWorkerToFinishAlone) {
    add("A");
    // Spreads 3000 files over 30 folders, so file 31 becomes d1/v31.mp4. The amount keeps the scan
    // busy long enough for the dialog to be closed in the middle of it.
    for (int i = 0; i < 3000; ++i) touch(media / ("d" + std::to_string(i % 30)) / ("v" + std::to_string(i) + ".mp4"));
    auto d = open();
    d->task_name_edit->setText(QStringLiteral("t"));
    d->go_next();
    d->go_next();
    d->folder_edit->setText(QString::fromStdString(path_text(media)));
    d->go_next();
    ASSERT_TRUE(d->scanning());
    // The scan's worker is the one counted here; the check further down expects the count to
    // return to zero after the dialog is gone.
    ASSERT_EQ(WizardWorker::live_count(), 1);
    QElapsedTimer timer;
    timer.start();
    d.reset();
    EXPECT_LT(timer.elapsed(), 500);
    EXPECT_TRUE(wait_until([&] {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return WizardWorker::live_count() == 0;
    }));
    // A little later still nothing reached a dialog that is gone.
    wait_until([] { return false; }, 300);
    // Had a late result or error still been delivered, it could have opened a message during the
    // extra 300 ms. No prompt was shown at all.
    EXPECT_TRUE(prompt.shown.empty());

    // Cancelled but still open: the scan's result is dropped as well.
    auto cancelled = open();
    cancelled->task_name_edit->setText(QStringLiteral("t"));
    cancelled->go_next();
    cancelled->go_next();
    cancelled->folder_edit->setText(QString::fromStdString(path_text(media)));
    cancelled->go_next();
    ASSERT_TRUE(cancelled->scanning());
    // Going back is allowed during a scan. Two calls lead from the material step to the first one,
    // where the third means cancel and asks whether to discard the input.
    cancelled->go_back();
    cancelled->go_back();
    prompt.questions.push_back(true);  // discard what was entered
    cancelled->go_back();  // "取消"
    EXPECT_EQ(cancelled->result(), QDialog::Rejected);
    EXPECT_TRUE(wait_until([&] {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return WizardWorker::live_count() == 0;
    }));
    // This dialog object still exists, unlike the one above, so the late result had somewhere to
    // go and must have been ignored.
    EXPECT_TRUE(cancelled->files().empty());
    EXPECT_FALSE(cancelled->scanning());
}

// ---- rules step ----------------------------------------------------------------------------

TEST_F(WizardTest, TimedModeSummaryDailyBoxAndRefusals) {
    add("A");
    add("B");
    auto d = to_settings_step(7);
    EXPECT_TRUE(d->timed_panel->isHidden());
    // An hour set to zero shows "不发" instead of a number.
    EXPECT_EQ(d->hour_spins[9]->text(), QStringLiteral("不发"));
    d->publish_mode_combo->setCurrentText(QStringLiteral("定时发布"));
    EXPECT_FALSE(d->timed_panel->isHidden());
    // The daily count is derived from the hours, so it cannot be edited directly.
    EXPECT_FALSE(d->daily_count_spin->isEnabled());
    EXPECT_EQ(text(d->timed_summary_label), "每天计划 0 条；请至少设置一个时刻。");
    d->go_next();
    EXPECT_EQ(prompt.last().title, "缺少定时时刻");
    d->hour_spins[9]->setValue(30);
    // The hours now add up to 30 + 4 × 20 = 110. The box shows at most 99, so the refusal has to
    // come from the sum and not from the displayed value.
    for (int h : {10, 11, 12, 13}) d->hour_spins[h]->setValue(20);
    EXPECT_EQ(d->daily_count_spin->value(), 99);
    d->go_next();
    EXPECT_EQ(prompt.last().text, "基于时刻设置的每天发布总数不能超过 99 条。");
    for (int h : {10, 11, 12, 13}) d->hour_spins[h]->setValue(0);
    d->hour_spins[9]->setValue(3);
    EXPECT_EQ(d->daily_count_spin->value(), 3);
    // The date is read from the control so that the summary and the saved setting can be compared
    // with the same value.
    const QString date = d->start_date_edit->date().toString(QStringLiteral("yyyy-MM-dd"));
    EXPECT_EQ(d->start_date_edit->date(), QDate::currentDate().addDays(1));
    EXPECT_EQ(d->timed_summary_label->text(),
              QStringLiteral("从 %1 开始，每账号每天计划 3 条；生成表格时自动写入每条视频的具体发布时间。").arg(date));
    // This mode needs more than one account, which is why the test adds two.
    d->account_mode_combo->setCurrentText(QStringLiteral("间隔发布"));
    EXPECT_TRUE(d->switch_count_spin->isEnabled());
    d->music_mode_combo->setCurrentText(QStringLiteral("自定义搜索"));
    EXPECT_FALSE(d->music_panel->isHidden());
    d->go_next();
    EXPECT_EQ(prompt.last().title, "缺少音乐名称");
    // The empty line between the names is skipped. The two names then alternate over the seven
    // rows, starting and ending with X.
    d->music_names_edit->setPlainText(QStringLiteral("X\n\nY"));
    prompt.questions.push_back(true);  // generate without captions
    d->go_next();
    ASSERT_EQ(prompt.last().title, "生成完成") << prompt.last().text;
    TaskRows rows = TaskService::read_task(path_text(service->task_dir() / "七月推广.xlsx"));
    EXPECT_EQ(column(rows, MUSIC_HEADER), (std::vector<std::string>{"X", "Y", "X", "Y", "X", "Y", "X"}));
    // In timed mode each row has a concrete time, in contrast to the "立即发布" written for an
    // immediate task.
    for (const auto& t : column(rows, PUBLISH_TIME_HEADER)) EXPECT_TRUE(is_concrete_publish_time(t)) << t;
    Json batch = store->task_batch("七月推广.xlsx");
    EXPECT_EQ(batch["mode"], "间隔发布");
    // Hours set to zero are left out, so the entries for 10 to 13 are gone. The key is a string
    // because JSON object keys are strings.
    EXPECT_EQ(batch["settings"]["timed_hour_counts"], (Json{{"9", 3}}));
    EXPECT_EQ(batch["settings"]["daily_count"], 3);
    EXPECT_EQ(batch["settings"]["timed_start_date"], date.toStdString());
}

// ---- edit mode -----------------------------------------------------------------------------

TEST_F(WizardTest, EditModeChangesIntervalAndCaptionsOfUnpublishedRowsOnly) {
    add("甲");
    add("乙");
    add("丙");
    auto d = to_settings_step(5);
    d->caption_edit->setPlainText(QStringLiteral("原文案"));
    d->go_next();
    ASSERT_EQ(prompt.last().title, "生成完成");
    const std::string sheet = path_text(service->task_dir() / "七月推广.xlsx");
    // Rows 0 and 3 of five count as published, both counted from 0. They are not adjacent, so an
    // edit that merely skipped the first two rows would fail the caption check below.
    store->set_task_progress("七月推广.xlsx", {0, 3}, 5);
    Json batch = store->task_batch("七月推广.xlsx");

    auto e = open(sheet, batch["settings"], batch);
    EXPECT_EQ(e->windowTitle(), QStringLiteral("编辑发布任务设置"));
    EXPECT_EQ(text(e->step_label), "第 1 步，共 4 步 · 正在编辑：七月推广.xlsx");
    EXPECT_EQ(e->task_name_edit->text(), QStringLiteral("七月推广"));
    // The offscreen platform may give focus to no widget at all, so that case is accepted too.
    EXPECT_TRUE(e->task_name_edit->hasFocus() || QApplication::focusWidget() == nullptr);
    EXPECT_FALSE(e->local_source_radio->isEnabled());
    e->go_next();
    for (auto* check : e->account_checks) EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(e->group_filter->isEnabled());
    EXPECT_EQ(e->account_count_label->text(), QStringLiteral("已选择 3 个账号"));
    e->go_next();
    EXPECT_TRUE(e->folder_edit->isReadOnly());
    EXPECT_EQ(e->folder_edit->text(), QString::fromStdString(path_text(media)));
    EXPECT_FALSE(e->choose_folder_button->isEnabled());
    EXPECT_FALSE(e->rescan_button->isEnabled());
    EXPECT_EQ(text(e->scan_label), "当前任务已有 5 条素材，编辑时不读取或改写 Excel，原分配保持不变。");
    ASSERT_EQ(e->allocation_table->rowCount(), 3);
    // Five files over three accounts make 2, 2 and 1: the remainder goes to the accounts that come
    // first.
    EXPECT_EQ(e->allocation_table->item(0, 1)->text(), QStringLiteral("2 条"));
    EXPECT_EQ(e->allocation_table->item(2, 1)->text(), QStringLiteral("1 条"));
    // No scan runs in edit mode, yet the five files are known, which the last step needs.
    EXPECT_EQ(e->files().size(), 5u);
    e->go_next();
    EXPECT_EQ(e->step(), 3);
    EXPECT_EQ(e->next_button->text(), QStringLiteral("保存任务设置"));
    EXPECT_EQ(text(e->note_label), "保存后将更新本批任务的未发布行，已发布进度和素材分配保持不变。");
    EXPECT_EQ(e->caption_edit->toPlainText(), QStringLiteral("原文案"));
    EXPECT_EQ(e->interval_edit->text(), QStringLiteral("30-50"));
    e->caption_edit->setPlainText(QStringLiteral("新文案"));
    e->interval_edit->setText(QStringLiteral("90-120"));
    e->go_next();
    ASSERT_EQ(prompt.last().title, "保存完成") << prompt.last().text;
    EXPECT_EQ(prompt.last().text,
              "任务发布规则已保存。\n未发布行的“发布时间”已按当前模式和时间轴更新；其他 Excel 内容、素材分配和已发布进度均未改写。");
    EXPECT_EQ(e->result(), QDialog::Accepted);

    TaskRows rows = TaskService::read_task(sheet);
    // Rows 0 and 3 keep the old caption because they are published; rows 1, 2 and 4 take the new
    // one.
    EXPECT_EQ(column(rows, CAPTION_HEADER), (std::vector<std::string>{"原文案", "新文案", "新文案", "原文案", "新文案"}));
    EXPECT_EQ(column(rows, ACCOUNT_NAME_HEADER), (std::vector<std::string>{"甲", "甲", "乙", "乙", "丙"}));
    EXPECT_EQ(store->task_progress_snapshot("七月推广.xlsx").completed, (std::vector<int>{0, 3}));
    EXPECT_EQ(store->task_batch("七月推广.xlsx")["settings"]["interval"], "90-120");
    // Saving reports each account of the task as stopped, in account order, through the callback
    // that open() installed.
    EXPECT_EQ(run_states, (std::vector<std::string>{"七月推广.xlsx|甲|已停止", "七月推广.xlsx|乙|已停止",
                                                    "七月推广.xlsx|丙|已停止"}));
}

TEST_F(WizardTest, EditRefusalsAndAFailedSaveKeepTheWizardOpen) {
    add("甲");
    auto d = to_settings_step(2);
    prompt.questions.push_back(true);  // generate without captions
    d->go_next();
    const std::string sheet = path_text(service->task_dir() / "七月推广.xlsx");
    Json batch = store->task_batch("七月推广.xlsx");

    // A batch entry without accounts cannot pass step 1.
    Json without = batch;
    // Accounts cannot be checked by hand in edit mode, so a batch without them leaves nothing
    // selected and the wizard cannot get past the account step.
    without.erase("accounts");
    auto e = open(sheet, batch["settings"], without);
    e->go_next();
    e->go_next();
    EXPECT_EQ(prompt.last().text, "请至少选择一个发布账号。");
    EXPECT_EQ(e->step(), 1);

    // "间隔发布" with the task's one account is refused on save.
    auto f = open(sheet, batch["settings"], batch);
    // Three calls are enough to reach the last step: in edit mode the material step does not scan,
    // so there is nothing to wait for.
    f->go_next();
    f->go_next();
    f->go_next();
    f->account_mode_combo->setCurrentText(QStringLiteral("间隔发布"));
    f->go_next();
    EXPECT_EQ(prompt.last().title, "账号数量不足");
    // The account mode is set back so that the next attempt passes this check and gets as far as
    // writing the sheet.
    f->account_mode_combo->setCurrentText(QStringLiteral("顺序发布"));
    // The sheet is unreadable now: the save fails with the spreadsheet hint.
    orvane::testing::write_text(sheet, "locked");
    f->go_next();
    EXPECT_EQ(prompt.last().kind, "critical");
    EXPECT_EQ(prompt.last().title, "保存失败");
    EXPECT_NE(prompt.last().text.find("\n\n如任务 Excel 正在打开，请先保存并关闭 Excel 后重试。"), std::string::npos);
    EXPECT_EQ(f->step(), 3);
    // The failed save changed neither the run states nor the stored batch, so the old settings
    // stay in force.
    EXPECT_TRUE(run_states.empty());
    EXPECT_EQ(store->task_batch("七月推广.xlsx"), batch);

    // A sheet without rows: step 2 refuses.
    auto g = open(path_text(service->task_dir() / "空.xlsx"), Json::object(), batch);
    // The batch still has its account, so the first two steps pass. The sheet was never written,
    // which leaves the task without files, and the material step refuses.
    g->go_next();
    g->go_next();
    g->go_next();
    EXPECT_EQ(prompt.last().title, "任务素材为空");
}

// ---- window rules and the main window --------------------------------------------------------

TEST_F(WizardTest, EveryControlHasANameAndEscCancels) {
    add("A");
    auto d = to_settings_step(1);
    // Starts on the last step and goes back one page at a time, so the controls of all four pages
    // are looked at. Material loaded on the way is already in place.
    for (int step = 3; step >= 0; --step) {
        for (auto* w : d->findChildren<QWidget*>()) {
            // Skips the controls of other pages and hidden panels; isVisibleTo asks whether a
            // widget would be shown within the dialog.
            if (!w->isVisibleTo(d.get())) continue;
            if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QLineEdit*>(w) && !qobject_cast<QComboBox*>(w) &&
                !qobject_cast<QAbstractSpinBox*>(w) && !qobject_cast<QPlainTextEdit*>(w))
                continue;
            // Spin boxes and combo boxes contain helper widgets of their own. These are skipped
            // because the name belongs on the outer control.
            if (qobject_cast<QLineEdit*>(w) && qobject_cast<QAbstractSpinBox*>(w->parentWidget())) continue;
            if (w->parentWidget() && qobject_cast<QComboBox*>(w->parentWidget())) continue;
            // A button may rely on its visible text. The other kinds need an accessible name,
            // since they have no caption of their own.
            EXPECT_FALSE(w->accessibleName().trimmed().isEmpty() &&
                         (!qobject_cast<QAbstractButton*>(w) || qobject_cast<QAbstractButton*>(w)->text().isEmpty()))
                << w->metaObject()->className() << " on step " << step;
        }
        // On step 0 going back would mean cancelling, so the loop stops before that.
        if (step > 0) d->go_back();
    }
    // Something was entered: Esc asks first, No (the default) keeps it.
    QTest::keyClick(d.get(), Qt::Key_Escape);
    // A count of one also shows that walking back through the steps asked nothing.
    ASSERT_EQ(prompt.of_kind("question").size(), 1u);
    EXPECT_EQ(prompt.of_kind("question")[0].title, "放弃本次设置");
    EXPECT_EQ(prompt.of_kind("question")[0].default_answer, DefaultAnswer::No);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->task_name_edit->text(), QStringLiteral("七月推广"));
    // One answer is queued for the second Esc, which this time discards the input and closes the
    // dialog as rejected.
    prompt.questions.push_back(true);
    QTest::keyClick(d.get(), Qt::Key_Escape);
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->result(), QDialog::Rejected);
}

TEST_F(WizardTest, AnUntouchedWizardClosesWithoutAsking) {
    add("A");
    auto d = open();
    QTest::keyClick(d.get(), Qt::Key_Escape);
    EXPECT_FALSE(d->isVisible());
    EXPECT_TRUE(prompt.of_kind("question").empty());
    auto e = open();
    e->task_name_edit->setText(QStringLiteral("x"));
    // QWidget::close() returns false when the dialog refuses to close. The typed name counts as
    // input, and no answer that would discard it is queued.
    EXPECT_FALSE(e->close());  // the window's close button asks too
    EXPECT_EQ(prompt.of_kind("question").size(), 1u);
    EXPECT_TRUE(e->isVisible());
}

TEST_F(WizardTest, TheCaptionPoolIsOfferedToTheNextNewTask) {
    add("A");
    const CopyPool typed{CopyEntry{"", "夏日上新", "#夏日"}, CopyEntry{"a.mp4", "A 的文案", ""}};
    {
        auto d = open();
        d->set_copy_pool(typed);
        // The wizard is discarded on purpose: the pool has to be remembered even when no task
        // comes out of it.
        prompt.questions.push_back(true);
        QTest::keyClick(d.get(), Qt::Key_Escape);
        ASSERT_FALSE(d->isVisible());
    }
    auto next = open();
    EXPECT_EQ(next->copy_pool(), typed);
    // ... in this installation: a fresh store on the same file has it.
    JsonStore reopened(config_file(dir.path()));
    // This store reads the file anew, so the pool must have been written to disk and not just kept
    // in the first store's memory.
    EXPECT_EQ(remembered_copy_pool(reopened), typed);
    // Opening the wizard is not entering anything.
    QTest::keyClick(next.get(), Qt::Key_Escape);
    // No answer is queued, so a question would have kept the dialog open. A remembered pool
    // therefore does not count as unsaved input.
    EXPECT_FALSE(next->isVisible());
}

TEST_F(WizardTest, TheMainWindowOpensTheWizardForNewAndEditedTasks) {
    add("A");
    MainWindowOptions options = orvane::testing::test_window_options(dir.path(), store.get(), &prompt);
    MainWindow window(options);
    std::string seen;
    // The callback is queued before the click because the click does not return until the dialog
    // has been answered. The title it saw is kept in seen for the check afterwards.
    prompt.dialogs.push_back([&](QDialog* dialog) {
        seen = dialog->windowTitle().toStdString();
        auto* wizard = qobject_cast<PublishTaskDialog*>(dialog);
        EXPECT_NE(wizard, nullptr);
        if (wizard) {
            EXPECT_EQ(wizard->account_checks.size(), 1u);
        }
        return int(QDialog::Rejected);
    });
    ASSERT_TRUE(window.new_task_button->isEnabled());
    window.new_task_button->click();
    EXPECT_EQ(seen, "新建发布任务");

    // The sheet is made by a separate wizard on the same store and folder, not through the window.
    auto d = to_settings_step(1);
    prompt.questions.push_back(true);  // generate without captions
    d->go_next();
    ASSERT_EQ(prompt.last().title, "生成完成");
    std::string step_text;
    prompt.dialogs.push_back([&](QDialog* dialog) {
        seen = dialog->windowTitle().toStdString();
        auto* wizard = qobject_cast<PublishTaskDialog*>(dialog);
        if (wizard) {
            step_text = text(wizard->step_label);
        }
        return int(QDialog::Rejected);
    });
    // The scripted dialog is rejected, so the call reports that nothing was saved.
    EXPECT_FALSE(window.open_task_wizard_for(path_text(service->task_dir() / "七月推广.xlsx")));
    EXPECT_EQ(seen, "编辑发布任务设置");
    EXPECT_EQ(step_text, "第 1 步，共 4 步 · 正在编辑：七月推广.xlsx");

    // The tasks page's "＋ 新建发布任务" and a row's "编辑" open it too.
    ASSERT_NE(window.tasks_page, nullptr);
    window.switch_page(2);
    // The sheet was created without the page knowing, so the list is refreshed first; otherwise
    // row 0 would not be there to edit.
    window.tasks_page->refresh_task_page();
    ASSERT_TRUE(window.tasks_page->new_task_button->isEnabled());
    for (const char* expected : {"新建发布任务", "编辑发布任务设置"}) {
        // Emptied on each pass, so a title left by the previous dialog cannot satisfy the wait
        // below.
        seen.clear();
        prompt.dialogs.push_back([&](QDialog* dialog) {
            seen = dialog->windowTitle().toStdString();
            return int(QDialog::Rejected);
        });
        if (std::string(expected) == "新建发布任务") {
            window.tasks_page->new_task_button->click();
        } else {
            QPushButton* edit = window.tasks_page->row_button(0, TASK_BTN_EDIT);
            ASSERT_NE(edit, nullptr);
            ASSERT_TRUE(edit->isEnabled());
            edit->click();  // acts once the click has returned
        }
        // The edit dialog may open later than the click. The same wait also suits the new task
        // button, where it ends at once if the dialog has already run.
        EXPECT_TRUE(wait_until([&] { return !seen.empty(); }, 3000));
        EXPECT_EQ(seen, expected);
    }
    // A saved edit marks the task's runs stopped in the run queue.
    window.set_task_run_state("七月推广.xlsx", "A", "已停止");
    // The window is given the sheet's file name, while the queue's key is built from its full
    // path. The check shows that both lead to the same entry.
    EXPECT_EQ(window.run_queue->run_state(account_task_key(path_text(service->task_dir() / "七月推广.xlsx"), "A")),
              "已停止");
}

}  // namespace
}  // namespace orvane
