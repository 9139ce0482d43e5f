#include "gui/widgets/background_work.h"
#include "common/app_error.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orvane {

namespace {

// A count and not a flag, because the nested event loop can let a second run start inside the
// first.
std::atomic<int> active_runs{0};

// The modal box of a run. It cannot be closed by the operator: the jobs go
// on regardless, and the box goes away when they end.
class BusyBox : public QDialog {
public:
    explicit BusyBox(QWidget* parent) : QDialog(parent) {
        setObjectName(QStringLiteral("root"));
        setWindowTitle(QStringLiteral("请稍候"));
        setWindowFlag(Qt::WindowCloseButtonHint, false);
        setWindowFlag(Qt::WindowContextHelpButtonHint, false);
        setWindowModality(Qt::ApplicationModal);
        setMinimumWidth(480);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(24, 20, 24, 20);
        layout->setSpacing(12);
        label = new QLabel(this);
        label->setWordWrap(true);
        layout->addWidget(label);
        bar = new QProgressBar(this);
        bar->setTextVisible(false);
        bar->setAccessibleName(QStringLiteral("进度"));
        layout->addWidget(bar);
    }
    // Esc on a dialog ends in reject(), so the empty body keeps the box open. The run takes it
    // down with hide(), which passes neither this nor closeEvent().
    void reject() override {}

    QLabel* label = nullptr;
    QProgressBar* bar = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

// State common to the GUI thread and the workers. The mutex guards only the failures; then_failure
// needs no lock, as one thread writes it before it sets finished.
struct Shared {
    std::vector<std::function<void()>> jobs;
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::atomic<bool> finished{false};
    std::function<void()> then;
    std::exception_ptr then_failure;
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> failures;
};

// The destructor also restores the cursor when the run leaves by an exception.
struct CursorGuard {
    CursorGuard() { QApplication::setOverrideCursor(Qt::BusyCursor); }
    ~CursorGuard() { QApplication::restoreOverrideCursor(); }
};

}  // namespace

// Whole seconds, rounded down: 2999 ms is shown as 2.
QString with_elapsed_seconds(const QString& text, qint64 elapsed_ms) {
    return QStringLiteral("%1（已用 %2 秒）").arg(text).arg(elapsed_ms / 1000);
}

int background_runs_active() { return active_runs.load(); }

std::vector<std::string> run_in_background(QWidget* parent, std::vector<std::function<void()>> jobs,
                                           const std::function<QString(int, int)>& progress_text, int parallel,
                                           std::function<void()> then) {
    if (jobs.empty() && !then) return {};
    if (jobs.empty()) jobs.push_back([] {});
    const int total = static_cast<int>(jobs.size());
    auto shared = std::make_shared<Shared>();
    shared->jobs = std::move(jobs);
    shared->then = std::move(then);
    ++active_runs;
    CursorGuard cursor;

    std::vector<std::thread> threads;
    const int count = std::max(1, std::min(parallel, total));
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([shared, total] {
            for (int i; (i = shared->next.fetch_add(1)) < total;) {
                try {
                    shared->jobs[i]();
                } catch (const std::exception& error) {
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    shared->failures.emplace_back(i, operator_message(error));
                } catch (...) {
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    shared->failures.emplace_back(i, "未知错误");
                }
                // The thread that ends the last job runs the follow-up.
                if (shared->done.fetch_add(1) + 1 == total) {
                    if (shared->then) {
                        try {
                            shared->then();
                        } catch (...) {
                            shared->then_failure = std::current_exception();
                        }
                    }
                    shared->finished.store(true);
                }
            }
        });
    }

    BusyBox box(parent);
    box.bar->setRange(0, total);
    QElapsedTimer clock;
    clock.start();
    auto update = [&] {
        const int done = shared->done.load();
        box.bar->setValue(done);
        // The elapsed seconds on a line of their own: the progress text
        // keeps its place while they count.
        box.label->setText(QStringLiteral("%1\n已用 %2 秒").arg(progress_text(done, total)).arg(clock.elapsed() / 1000));
    };
    update();
    box.show();
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(30);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        update();
        if (shared->finished.load()) loop.quit();
    });
    poll.start();
    if (!shared->finished.load()) loop.exec();
    poll.stop();
    for (auto& thread : threads) thread.join();
    box.hide();
    --active_runs;

    if (shared->then_failure) std::rethrow_exception(shared->then_failure);
    std::sort(shared->failures.begin(), shared->failures.end());
    std::vector<std::string> texts;
    for (auto& failure : shared->failures) texts.push_back(std::move(failure.second));
    return texts;
}

void run_in_background(QWidget* parent, const std::function<void()>& job, const QString& progress_text) {
    std::exception_ptr failure;
    // The wrapper catches the exception itself, so the list version sees no failed job and the
    // caller gets the original exception type back. Capturing locals by reference holds because
    // the call below returns only after the thread is joined.
    std::vector<std::function<void()>> jobs{[&] {
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
    }};
    run_in_background(parent, std::move(jobs), [&](int, int) { return progress_text; }, 1);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace orvane
