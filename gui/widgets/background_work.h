#pragma once

#include <QString>

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace orvane {

// Work that takes longer than a moment (closing browsers, starting Chrome,
// deleting a profile folder) runs here instead of on the GUI thread: the
// jobs run on background threads, at most `parallel` at a time, while a
// busy cursor and a small modal box with `progress_text(done, total)`, a
// progress bar and the elapsed seconds are shown, and a nested event loop keeps the window
// painting. The call returns once every job has ended, so callers stay
// written in order. Jobs must not touch widgets.
//
// `then`, when given, runs on a background thread after every job has
// ended (a store change that must follow the closing of browsers, whose
// saving must not hold the window either); its failure is raised again on
// the GUI thread.
//
// Returns the texts of the jobs that failed, in job order.
std::vector<std::string> run_in_background(QWidget* parent, std::vector<std::function<void()>> jobs,
                                           const std::function<QString(int done, int total)>& progress_text,
                                           int parallel = 8, std::function<void()> then = {});

// One job; its failure is raised again on the GUI thread.
void run_in_background(QWidget* parent, const std::function<void()>& job, const QString& progress_text);

// "{text}（已用 N 秒）": the elapsed seconds shown beside a running wait.
QString with_elapsed_seconds(const QString& text, qint64 elapsed_ms);

// How many background runs are going on (the window refuses to close and
// tests wait while one runs).
int background_runs_active();

}  // namespace orvane
