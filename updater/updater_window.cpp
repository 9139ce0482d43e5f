/*
 * Draws the updater's window with FLTK and drives it with timers on the thread that calls run. run
 * builds the widgets, starts the worker on a detached thread and enters the event loop; poll then
 * drains the shared queue into the model, and refresh copies the model into the widgets. Once the
 * model is finished, polling stops: a success goes on through on_restart and on_close_later, while
 * a failure leaves the window open with its close button. Hiding the window ends the loop, and run
 * returns the model's exit code.
 */
#include "updater/updater_window.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Progress.H>
#include <FL/fl_draw.H>

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace updater {

namespace {

constexpr int WIDTH = 560;
constexpr int HEIGHT = 260;

#ifdef _WIN32
// FLTK reads the first character of a font name as its style: a space for regular, B for bold.
constexpr const char* FONT_REGULAR = " Microsoft YaHei UI";
constexpr const char* FONT_BOLD = "BMicrosoft YaHei UI";
#else
// The same face is not on Linux desktops; this one covers Chinese.
constexpr const char* FONT_REGULAR = " Noto Sans CJK SC";
constexpr const char* FONT_BOLD = "BNoto Sans CJK SC";
#endif
// FL_FREE_FONT is the first slot FLTK leaves to applications, so its built-in faces stay
// unchanged.
constexpr Fl_Font REGULAR = FL_FREE_FONT;
constexpr Fl_Font BOLD = static_cast<Fl_Font>(FL_FREE_FONT + 1);

// Sizes in pixels. The window is fixed at 560 x 260: four rows of 22-point
// text plus the button do not fit into it, so the rows under the heading are
// smaller, and a long failure reason shrinks until it fits its row.
constexpr int HEADING_SIZE = 20;
constexpr int STATUS_SIZE = 16;
constexpr int HINT_SIZE = 14;
constexpr int HINT_MIN_SIZE = 10;

// Splits 0xRRGGBB into its bytes: 0xff5757 gives 255, 87, 87.
Fl_Color rgb(unsigned value) { return fl_rgb_color((value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff); }

// FLTK's default ends the process; the caller must be able to record why.
[[noreturn]] void throwing_fatal(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    throw std::runtime_error(std::string("无法打开更新窗口：") + buffer);
}

}  // namespace

// The widget pointers don't own anything separately: the window deletes its children along with
// itself.
struct UpdateProgressWindow::Widgets {
    Fl_Double_Window* window = nullptr;
    Fl_Box* status = nullptr;
    Fl_Progress* bar = nullptr;
    Fl_Box* percent = nullptr;
    Fl_Box* hint = nullptr;
    Fl_Button* close = nullptr;
    // FLTK keeps pointers to label texts; these own them.
    std::string status_text, percent_text, hint_text;
    bool closing = false;
};

UpdateProgressWindow::UpdateProgressWindow(UpdaterOptions options)
    : options_(std::move(options)), queue_(std::make_shared<EventQueue>()), widgets_(std::make_unique<Widgets>()) {}

// Pending timers hold a raw pointer to this object, so they must go first. The label strings are
// members and outlive the window deleted here; if build never made one, the pointer is null and
// delete does nothing.
UpdateProgressWindow::~UpdateProgressWindow() {
    Fl::remove_timeout(on_poll, this);
    Fl::remove_timeout(on_restart, this);
    Fl::remove_timeout(on_close_later, this);
    delete widgets_->window;
}

void UpdateProgressWindow::build() {
    // Must be set before the display is opened, so that a missing desktop raises an exception out
    // of run.
    Fl::fatal = throwing_fatal;
    Fl::set_font(REGULAR, FONT_REGULAR);
    Fl::set_font(BOLD, FONT_BOLD);
    fl_open_display();
    // Centres the window: on a 1920 x 1080 screen it lands at 680, 410. A smaller screen gives 0
    // instead of a negative position.
    const int left = std::max(0, (Fl::w() - WIDTH) / 2);
    const int top = std::max(0, (Fl::h() - HEIGHT) / 2);

    Widgets& w = *widgets_;
    // Widgets created from here until end() become children of this window and are drawn in that
    // order, so the card has to come before the texts on it.
    w.window = new Fl_Double_Window(left, top, WIDTH, HEIGHT, UpdateProgressModel::TITLE);
    w.window->color(rgb(0xf5f7fb));
    // Equal minimum and maximum sizes stop the user from resizing the window.
    w.window->size_range(WIDTH, HEIGHT, WIDTH, HEIGHT);

    auto* card = new Fl_Box(FL_FLAT_BOX, 18, 18, WIDTH - 36, HEIGHT - 36, nullptr);
    card->color(FL_WHITE);

    const int x = 48, inner = WIDTH - 96;
    auto* heading = new Fl_Box(x, 42, inner, 28, UpdateProgressModel::HEADING);
    heading->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    heading->labelfont(BOLD);
    heading->labelsize(HEADING_SIZE);
    heading->labelcolor(rgb(0x17233d));

    w.status = new Fl_Box(x, 76, inner, 24);
    w.status->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    w.status->labelfont(REGULAR);
    w.status->labelsize(STATUS_SIZE);
    w.status->labelcolor(rgb(0x667085));

    // The row is 464 wide: a 396 bar from x 48 to 444, a gap of 12, then the percentage from 456
    // to 512.
    const int percent_width = 56;
    w.bar = new Fl_Progress(x, 108, inner - percent_width - 12, 20);
    w.bar->minimum(0);
    w.bar->maximum(100);
    w.bar->box(FL_FLAT_BOX);
    w.bar->color(rgb(0xe8ecf2));
    w.bar->selection_color(rgb(0xff5757));

    w.percent = new Fl_Box(x + inner - percent_width, 106, percent_width, 24);
    w.percent->align(FL_ALIGN_RIGHT | FL_ALIGN_INSIDE);
    w.percent->labelfont(BOLD);
    w.percent->labelsize(STATUS_SIZE);
    w.percent->labelcolor(rgb(0xff5757));

    w.hint = new Fl_Box(x, 138, inner, 46);
    w.hint->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP | FL_ALIGN_CLIP);
    w.hint->labelfont(REGULAR);
    w.hint->labelcolor(rgb(0x98a2b3));

    w.close = new Fl_Button(x + inner - 88, 188, 88, 30, "关闭");
    w.close->box(FL_FLAT_BOX);
    w.close->color(rgb(0xff5757));
    w.close->labelcolor(FL_WHITE);
    w.close->labelfont(REGULAR);
    w.close->labelsize(15);
    w.close->shortcut(FL_Enter);
    w.close->visible_focus(0);
    w.close->callback([](Fl_Widget*, void* data) { static_cast<Widgets*>(data)->window->hide(); }, &w);
    w.close->hide();

    w.window->end();
    // The title bar's close button and Esc come here.
    w.window->callback(
        [](Fl_Widget*, void* data) {
            auto* self = static_cast<UpdateProgressWindow*>(data);
            // A refusal changes the model's status text, so the window has to be refreshed to show
            // it.
            if (self->model_.request_close()) {
                self->widgets_->window->hide();
            } else {
                self->refresh();
            }
        },
        this);
    refresh();
}

void UpdateProgressWindow::refresh() {
    Widgets& w = *widgets_;
    w.status_text = model_.status;
    // Set again after every assignment, because the string may have moved its buffer and left the
    // label pointing at freed memory.
    w.status->label(w.status_text.c_str());
    w.percent_text = model_.percent_text();
    w.percent->label(w.percent_text.c_str());
    w.bar->value(static_cast<float>(model_.percent));
    w.hint_text = model_.hint;
    w.hint->label(w.hint_text.c_str());
    int size = HINT_SIZE;
    // Tries 14 down to 11 and settles on 10 without measuring. fl_measure takes width as the
    // wrapping limit and overwrites it with the real width, so it is reset on each pass; the width
    // test catches a long word that can't wrap.
    for (; size > HINT_MIN_SIZE; --size) {
        fl_font(REGULAR, size);
        int width = w.hint->w(), height = 0;
        fl_measure(w.hint_text.c_str(), width, height, 0);
        if (height <= w.hint->h() && width <= w.hint->w()) break;
    }
    w.hint->labelsize(size);
    if (model_.close_button_visible) {
        w.close->show();
        Fl::focus(w.close);
    }
    // The text boxes draw no background of their own, so the whole window is repainted to clear
    // the old text.
    w.window->redraw();
}

void UpdateProgressWindow::poll() {
    bool changed = false;
    for (const UpdaterEvent& event : queue_->take_all()) {
        model_.apply(event);
        changed = true;
    }
    if (changed) refresh();
    if (model_.finished) {
        // Dividing by 1000.0 keeps the fraction: 700 ms becomes 0.7 s, where integer division
        // would give 0.
        if (model_.pending_launch) Fl::add_timeout(RESTART_DELAY_MS / 1000.0, on_restart, this);
        return;
    }
    // Counts from when this timer was due, so the polling interval doesn't drift.
    Fl::repeat_timeout(POLL_MS / 1000.0, on_poll, this);
}

void UpdateProgressWindow::on_poll(void* self) { static_cast<UpdateProgressWindow*>(self)->poll(); }

void UpdateProgressWindow::on_restart(void* data) {
    auto* self = static_cast<UpdateProgressWindow*>(data);
    bool close = self->model_.restart([](const std::filesystem::path& path) { launch_application(path); });
    // Needed on both outcomes: a failed start has just changed the texts and made the close button
    // visible.
    self->refresh();
    if (close) Fl::add_timeout(CLOSE_DELAY_MS / 1000.0, on_close_later, self);
}

void UpdateProgressWindow::on_close_later(void* data) {
    static_cast<UpdateProgressWindow*>(data)->widgets_->window->hide();
}

int UpdateProgressWindow::run() {
    // Comes before the thread starts, so if no window can be opened the exception leaves run with
    // no update begun.
    build();
    widgets_->window->show();
    // The worker holds its own share of the queue, so it may outlive the
    // window without touching freed memory; it never keeps the process up.
    std::shared_ptr<EventQueue> queue = queue_;
    // A local copy lets the thread capture the options by value instead of reaching through this
    // object, which may be gone first.
    UpdaterOptions options = options_;
    std::thread([queue, options] { run_update_worker(options, *queue); }).detach();
    Fl::add_timeout(POLL_MS / 1000.0, on_poll, this);
    Fl::run();
    return model_.exit_code;
}

}  // namespace updater
