#pragma once

// The one owner of every worker process's life. The window's thread reads
// messages and sets flags; one reaper thread of the supervisor notices every
// end, escalates from waiting to terminating to killing after a worker's last
// message, and closes the account's Chrome once the worker is gone. Nobody
// else waits for a worker, and a worker counts as gone only once its process
// has been reaped and its Chrome closed: only then may its account run again.

#include "common/json.h"
#include "publishing/account_worker.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane {

// One started worker as the supervisor drives it. Every call returns at once
// except close_browser.
class WorkerHandle {
public:
    virtual ~WorkerHandle() = default;
    // The worker's process id (0 when it has none).
    virtual int pid() const = 0;
    // Every whole message available now; never waits.
    virtual std::vector<Json> poll_messages() = 0;
    // Reaps the process once it has ended; true while it runs.
    virtual bool alive() = 0;
    // Exit code, or minus the signal number, once the process has ended.
    virtual int exit_code() const = 0;
    // Stop flag set and pause cleared.
    virtual void request_stop() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    // Ends the Chrome processes of the worker's profile (about a second when
    // there are any).
    virtual void close_browser() = 0;
    virtual void terminate() = 0;
    virtual void kill() = 0;
    // Closes the window's end of the channel (idempotent).
    virtual void close_channel() = 0;
};

// Starts workers; raises AppError when a worker cannot be started.
class WorkerLauncher {
public:
    virtual ~WorkerLauncher() = default;
    virtual std::unique_ptr<WorkerHandle> start(const WorkerParameters& parameters) = 0;
};

class WorkerSupervisor {
public:
    struct Timings {
        // After the last message: how long a worker may take to clean up
        // before it is asked to terminate, and then before it is killed.
        double grace_s = 3;
        double terminate_wait_s = 3;
        // How often the reaper looks.
        double tick_s = 0.01;
    };
    struct Gone {
        std::string key;
        int exit_code = 0;
    };

    explicit WorkerSupervisor(Timings timings);
    WorkerSupervisor() : WorkerSupervisor(Timings{}) {}
    // Ends every worker still there (stop, terminate, kill) and waits for it.
    ~WorkerSupervisor();
    WorkerSupervisor(const WorkerSupervisor&) = delete;
    WorkerSupervisor& operator=(const WorkerSupervisor&) = delete;

    void adopt(const std::string& key, std::unique_ptr<WorkerHandle> handle);
    bool has(const std::string& key) const;
    int pid(const std::string& key) const;
    // The worker's messages available now (empty for an unknown key).
    std::vector<Json> messages(const std::string& key);
    // Flags at once; the account's Chrome is closed off this thread, so that
    // a step in progress ends early.
    void stop(const std::string& key);
    void pause(const std::string& key);
    void resume(const std::string& key);
    // The worker's last message has arrived (or the worker is to end now):
    // it gets `grace_s` to end by itself, then is terminated, then killed.
    // `with_stop`: its stop flag is set and its Chrome closed first.
    void retire(const std::string& key, bool with_stop);
    // Workers whose processes have ended (and whose Chrome is closed) since
    // the last call. Their messages can still be read until `release`.
    std::vector<Gone> take_gone();
    // Forgets a gone worker: its channel is closed.
    void release(const std::string& key);
    // Workers whose process may still run.
    int live_count() const;
    // Stops and retires every worker, then waits until all are gone (the
    // window's close). Never call it on a thread whose events the caller
    // waits for.
    void end_all_and_wait();

private:
    enum class Phase { running, retiring, terminating, killing, closing_browser, gone };
    struct Child {
        // Shared with a Chrome close still in progress, which may outlive
        // the child's entry.
        std::shared_ptr<WorkerHandle> handle;
        Phase phase = Phase::running;
        double deadline = 0;  // of the phase, on the supervisor's clock
        int exit_code = 0;
        bool stopped = false;
    };
    void reaper_loop();
    // One look at every child; under the lock.
    void tick(double now);
    // Closes the worker's Chrome on a thread of its own; `mark_gone`: the
    // worker counts as gone once it is closed.
    void close_browser_then(const std::string& key, std::shared_ptr<WorkerHandle> handle, bool mark_gone);
    void join_finished_closers();
    static double clock_now();

    Timings timings_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Child> children_;
    std::vector<Gone> gone_;
    // Chrome closes in progress (each about a second), so that the reaper
    // keeps looking at the other workers meanwhile.
    struct Closer {
        std::thread thread;
        std::shared_ptr<bool> done;  // under mutex_
    };
    std::vector<Closer> closers_;
    bool quit_ = false;
    std::thread reaper_;
};

}  // namespace orvane
