// The "截图" buttons of the records page and the task pool, and the viewer
// they open, against a real record store with pictures in its folder.
#include "gui/records/failure_viewer.h"
#include "gui/records/records_page.h"
#include "gui/records/task_pool_dialog.h"
#include "publishing/records_view.h"
#include "drawn_capture.h"
#include "records_fixture.h"
#include "scripted_prompt.h"
#include "support/requirements.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

namespace fs = std::filesystem;

namespace orvane {
namespace {

using orvane::testing::drawn_capture;
using orvane::testing::RecordsFixture;
using orvane::testing::ScriptedPrompt;

// Address the viewer is expected to show. It reaches the viewer through the details saved with
// drawn_capture(), so it has to equal the address that capture carries.
constexpr const char* PAGE_URL = "http://127.0.0.1:8080/tiktokstudio/upload?from=webapp";

// What the viewer showed when it was opened, and how it was closed.
struct Seen {
    QString title;
    QString url;
    QString summary;
    bool has_picture = false;
    QSize pixmap;
    QSize label;
    QStringList buttons;
    // -1 means "not closed". It lies outside QDialog's own codes, Rejected (0) and Accepted (1),
    // so a missed close cannot pass for either.
    int result = -1;
};

// Opens the dialog as exec would, looks at it, then presses `key`.
std::function<int(QDialog*)> look_and_press(Seen& seen, Qt::Key key) {
    // `seen` is captured by reference and must outlive the queued function; the tests declare it
    // before queueing and read it after the click returns.
    return [&seen, key](QDialog* dialog) {
        // Another kind of dialog gives -1 and leaves `seen` at its defaults, so the caller's title
        // and result checks fail rather than this function crashing.
        auto* viewer = qobject_cast<FailureViewer*>(dialog);
        if (!viewer) return -1;
        // show() starts no nested event loop, so the test keeps control. The wait matters because
        // the sizes read below come from the laid-out window.
        viewer->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(viewer));
        seen.title = viewer->windowTitle();
        seen.url = viewer->url_field->text();
        seen.summary = viewer->summary_label->text();
        seen.has_picture = !viewer->source().isNull();
        // In Qt 5 pixmap() returns a null pointer for a label without one. The recorded size then
        // stays a default QSize, for which isEmpty() is true.
        const QPixmap* shown = viewer->picture_label->pixmap();
        if (shown) seen.pixmap = shown->size();
        seen.label = viewer->picture_label->contentsRect().size();
        for (auto* b : viewer->findChildren<QPushButton*>()) seen.buttons << b->text();
        QTest::keyClick(viewer, key);
        // Visibility is checked first because a dialog still open can already report result() as
        // 0, which equals Rejected and would look like a successful Esc.
        seen.result = viewer->isVisible() ? -1 : viewer->result();
        return seen.result;
    };
}

class FailureViewerTest : public ::testing::Test, public RecordsFixture {
protected:
    void SetUp() override {
        // Only the path is built here. The task pool test writes a workbook under this same name,
        // which is how its rows meet these records.
        sheet = path_text(task_sheets_dir(dir.path()) / "夏季推广.xlsx");
        success = add(sheet, "甲", 0, PUBLISH_STATUS_SUCCESS);
        // The failure must be added before the success for the same account and sheet row: the
        // later success is what turns it into a handled failure with no retry.
        handled = add(sheet, "甲", 1, PUBLISH_STATUS_FAILED, "发布页没有提供位置输入框");
        add(sheet, "甲", 1, PUBLISH_STATUS_SUCCESS);
        latest = add(sheet, "乙", 1, PUBLISH_STATUS_FAILED, "没有搜索到位置候选：西湖", "2026-03-01 09:06:10");
        unpictured = add(sheet, "乙", 2, PUBLISH_STATUS_FAILED);
        // Only these two records get a picture. `unpictured` is a failure without one, so a
        // missing picture can be told apart from a missing failure.
        for (long long id : {handled, latest}) pictures.save(id, drawn_capture());
    }

    std::unique_ptr<RecordsPage> make_page() {
        RecordsPageActions actions;
        // Accepts each retry without queueing anything, while open_file below merely notes the
        // path, so the page can be driven without side effects.
        actions.enqueue_retry = [](const PublishRetryGroup&, bool) { return true; };
        actions.open_file = [this](const fs::path& file) { opened.push_back(file); };
        auto page = std::make_unique<RecordsPage>(&records, store, prompt, dir.path(), std::move(actions));
        // The size is set before the page is shown because one test measures the action buttons
        // inside their column.
        page->resize(1400, 800);
        page->show();
        page->refresh_publish_records();
        return page;
    }

    // Finds a row by record id, so tests do not depend on the table's sort order. -1 means the
    // record is not listed.
    int row_of(RecordsPage& page, long long id) {
        for (int r = 0; r < page.publish_record_table->rowCount(); ++r)
            if (page.row_id(r) == id) return r;
        return -1;
    }

    std::string sheet;
    long long success = 0, handled = 0, latest = 0, unpictured = 0;
    // This initialiser reads `records` from the RecordsFixture base. Bases are constructed before
    // members, so the store exists by then.
    FailurePictures pictures = records.failure_pictures();
    ScriptedPrompt prompt;
    std::vector<fs::path> opened;
};

TEST_F(FailureViewerTest, RecordsPageOffersThePictureOfFailuresThatHaveOne) {
    auto page = make_page();
    // The four cases cover each combination of the two flags. A picture button depends on a saved
    // picture and a retry button on the failure being the latest outcome, independently of each
    // other.
    struct Case {
        const char* name;
        long long id;
        bool picture;
        bool retry;
    } cases[] = {
        {"success", success, false, false},
        {"failure with a later success and a picture", handled, true, false},
        {"latest failure with a picture", latest, true, true},
        {"latest failure without a picture", unpictured, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int r = row_of(*page, c.id);
        ASSERT_GE(r, 0);
        QPushButton* button = page->row_picture_button(r);
        EXPECT_EQ(button != nullptr, c.picture);
        EXPECT_EQ(page->row_retry_button(r) != nullptr, c.retry);
        if (button) {
            EXPECT_EQ(button->text(), QStringLiteral("截图"));
            EXPECT_FALSE(button->accessibleName().isEmpty());
        }
    }
    // The handled failure's cell still says so beside its button.
    QWidget* cell = page->publish_record_table->cellWidget(row_of(*page, handled), RECORD_ACTION_COLUMN);
    ASSERT_TRUE(cell);
    auto* label = cell->findChild<QLabel*>();
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), QStringLiteral("已处理"));
    // Both buttons fit their fixed column.
    const int r = row_of(*page, latest);
    QWidget* both = page->publish_record_table->cellWidget(r, RECORD_ACTION_COLUMN);
    // The row is brought into view and pending layout events are handled first; otherwise the
    // widths below could be those from before the layout.
    page->publish_record_table->scrollToItem(page->publish_record_table->item(r, 0));
    QApplication::processEvents();
    for (auto* b : both->findChildren<QPushButton*>()) {
        // A button narrower than its size hint would cut its text, and one whose right edge passes
        // the cell's width would be clipped.
        EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
        EXPECT_LE(b->geometry().right(), both->width());
    }
}

TEST_F(FailureViewerTest, TheButtonOpensTheViewerAndEscCloses) {
    auto page = make_page();
    Seen seen;
    // The reaction has to be queued before the click, since the click opens the viewer and returns
    // only once it has been dealt with.
    prompt.dialogs.push_back(look_and_press(seen, Qt::Key_Escape));
    page->row_picture_button(row_of(*page, latest))->click();
    EXPECT_EQ(seen.title, QStringLiteral("失败截图 - 记录 %1").arg(latest));
    EXPECT_EQ(seen.url, QString::fromUtf8(PAGE_URL));
    EXPECT_TRUE(seen.summary.contains(QStringLiteral("乙")));
    EXPECT_TRUE(seen.summary.contains(QStringLiteral("2026-03-01 09:06:10")));
    EXPECT_TRUE(seen.summary.contains(QStringLiteral("没有搜索到位置候选：西湖")));
    EXPECT_TRUE(seen.has_picture);
    // Scaled down into its place, in the picture's proportions.
    ASSERT_FALSE(seen.pixmap.isEmpty());
    EXPECT_LE(seen.pixmap.width(), seen.label.width());
    EXPECT_LE(seen.pixmap.height(), seen.label.height());
    EXPECT_LT(seen.pixmap.width(), 1280);
    // The picture is 1280 x 625, a ratio of about 0.488. Scaling rounds to whole pixels, for
    // instance 800 x 391 gives 0.489, hence the tolerance.
    EXPECT_NEAR(static_cast<double>(seen.pixmap.height()) / seen.pixmap.width(), 625.0 / 1280, 0.01);
    EXPECT_EQ(seen.buttons, (QStringList{QStringLiteral("复制地址"), QStringLiteral("打开图片"), QStringLiteral("关闭")}));
    // Esc leaves by QDialog's reject path, while the close button in the next test ends with
    // Accepted.
    EXPECT_EQ(seen.result, QDialog::Rejected);
}

TEST_F(FailureViewerTest, ViewerButtonsCopyOpenAndClose) {
    auto found = pictures.find(latest);
    ASSERT_TRUE(found);
    FailureViewer viewer(*found, failure_viewer_summary("乙", "2026-03-01 09:06:10", "位置挂载", "没有候选"));
    std::vector<fs::path> files;
    // Replaces the opener with a collector, so the click can be checked by path without starting
    // an image program.
    viewer.set_file_opener([&](const fs::path& f) { files.push_back(f); });
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
    for (QWidget* w : viewer.findChildren<QWidget*>()) {
        if (qobject_cast<QPushButton*>(w) || qobject_cast<QLineEdit*>(w))
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
    }
    // The third and fourth arguments of the summary are joined, with the third set in 【】 before
    // the message.
    EXPECT_TRUE(viewer.summary_label->text().contains(QStringLiteral("【位置挂载】没有候选")));
    viewer.copy_button->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8(PAGE_URL));
    viewer.open_button->click();
    EXPECT_EQ(files, std::vector<fs::path>{pictures.picture_path(latest)});
    // Enter presses "关闭".
    QTest::keyClick(&viewer, Qt::Key_Return);
    EXPECT_FALSE(viewer.isVisible());
    EXPECT_EQ(viewer.result(), QDialog::Accepted);

    // A larger window shows the picture larger, never beyond its own size.
    FailureViewer big(*found, QString());
    big.resize(1800, 1200);
    big.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&big));
    ASSERT_TRUE(big.picture_label->pixmap());
    // With a label 1100 wide the picture is 1100 wide; with 1750 it stops at 1280. The check
    // assumes width is the limit, so the label must also be tall enough, 625 for the full size.
    EXPECT_EQ(big.picture_label->pixmap()->width(), std::min(1280, big.picture_label->contentsRect().width()));
}

TEST_F(FailureViewerTest, AnUnreadablePictureSaysSo) {
    fs::create_directories(pictures.folder());
    // The file exists, so find() still returns an entry; the failure appears only when the viewer
    // tries to decode it and source() stays null.
    orvane::testing::write_text(pictures.picture_path(unpictured), "not a picture");
    auto found = pictures.find(unpictured);
    ASSERT_TRUE(found);
    FailureViewer viewer(*found, QString());
    EXPECT_TRUE(viewer.source().isNull());
    EXPECT_TRUE(viewer.picture_label->text().startsWith(QStringLiteral("截图文件无法读取")));
    EXPECT_FALSE(viewer.open_button->isEnabled());
    // No details beside it: no address to copy.
    EXPECT_TRUE(viewer.url_field->text().isEmpty());
    EXPECT_FALSE(viewer.copy_button->isEnabled());
}

TEST_F(FailureViewerTest, APictureGoneMeanwhileIsReportedAndTheButtonGoes) {
    auto page = make_page();
    const int r = row_of(*page, latest);
    QPushButton* button = page->row_picture_button(r);
    ASSERT_TRUE(button);
    // Removed after the page has drawn its button, so the click works from an outdated row and has
    // to look for the picture again.
    pictures.remove({latest});
    button->click();
    ASSERT_EQ(prompt.shown.size(), 1u);
    EXPECT_EQ(prompt.shown[0].title, "没有失败截图");
    // The row is looked up afresh. Neither `r` nor `button` is used after the click, because the
    // page may have rebuilt its cells.
    EXPECT_EQ(page->row_picture_button(row_of(*page, latest)), nullptr);
}

TEST_F(FailureViewerTest, DeletingAndClearingOnThePageRemoveThePictures) {
    auto page = make_page();
    page->set_row_checked(row_of(*page, latest), true);
    // The answer to the confirmation is queued beforehand; each of the two operations takes one.
    prompt.questions.push_back(true);
    page->delete_selected_publish_records();
    EXPECT_FALSE(fs::exists(pictures.picture_path(latest)));
    EXPECT_FALSE(fs::exists(pictures.details_path(latest)));
    // Deleting one record leaves the other's picture alone. Clearing the page then removes that
    // one too, which the empty id list shows.
    EXPECT_TRUE(fs::exists(pictures.picture_path(handled)));
    prompt.questions.push_back(true);
    page->clear_publish_records();
    EXPECT_TRUE(pictures.ids().empty());
}

TEST_F(FailureViewerTest, TaskPoolOpensThePictureOfTheSelectedFailure) {
    ORVANE_REQUIRE(orvane::testing::Requirement::openpyxl);
    // List positions match the zero-based rows used in SetUp: row 0 is 甲's success, row 1 is 乙's
    // pictured failure and row 2 the failure without a picture.
    write_sheet("夏季推广.xlsx", {{"甲", "/v/0.mp4"}, {"乙", "/v/1.mp4"}, {"乙", "/v/2.mp4"}});
    TaskPoolDialog dialog(records, sheet, [](const std::vector<long long>&) { return 0; }, prompt);
    QSignalSpy loaded(&dialog, &TaskPoolDialog::loaded);
    dialog.show();
    // The signal may already have fired by the time show() returns, and wait() sees only later
    // ones, so the count is tested first.
    ASSERT_TRUE(loaded.count() > 0 || loaded.wait(10000));
    EXPECT_EQ(dialog.picture_button->text(), QStringLiteral("截图"));
    // Matches by sheet row and account together, because `handled` and `latest` share sheet row 1
    // and differ only by account.
    auto table_row = [&](long long sheet_row, const std::string& account) {
        for (int r = 0; r < dialog.table->rowCount(); ++r) {
            const TaskPoolRow* row = dialog.shown_row(r);
            if (row && row->row_index == sheet_row && row->account_name == account) return r;
        }
        return -1;
    };
    struct Case {
        const char* name;
        long long row;
        const char* account;
        bool enabled;
    } cases[] = {
        {"published", 0, "甲", false},
        {"failed with a picture", 1, "乙", true},
        {"failed without a picture", 2, "乙", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int r = table_row(c.row, c.account);
        ASSERT_GE(r, 0);
        dialog.select_rows({r});
        EXPECT_EQ(dialog.picture_button->isEnabled(), c.enabled);
    }
    // The loop above ended on the row without a picture, where the button is disabled, so the
    // pictured row is selected again before the click.
    dialog.select_rows({table_row(1, "乙")});
    Seen seen;
    prompt.dialogs.push_back(look_and_press(seen, Qt::Key_Escape));
    dialog.picture_button->click();
    EXPECT_EQ(seen.title, QStringLiteral("失败截图 - 记录 %1").arg(latest));
    EXPECT_TRUE(seen.has_picture);
    EXPECT_EQ(seen.result, QDialog::Rejected);
    EXPECT_TRUE(dialog.isVisible());  // Esc closed the viewer only
}

}  // namespace
}  // namespace orvane
