// The progress window drawn with the system's own window functions: the
// updater stays one small executable with nothing to install beside it.
// Layout, texts and colours are those of the window on Linux.
#include "updater/updater_window.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <thread>

namespace updater {

namespace {

constexpr int WIDTH = 560;
constexpr int HEIGHT = 260;
// The system's UI face for Chinese; where it is missing (an older system, or
// one that shows Windows programs on another desktop) the first installed
// face that has Chinese glyphs, so the texts never turn into empty boxes.
constexpr const wchar_t* FACES[] = {L"Microsoft YaHei UI", L"Microsoft YaHei", L"Noto Sans CJK SC", L"SimSun"};
// Text heights in pixels, as on Linux: four rows of 22-point text and the
// button do not fit into the fixed window, so the rows under the heading are
// smaller and a long failure reason shrinks until it fits its row.
constexpr int HEADING_SIZE = 20;
constexpr int STATUS_SIZE = 16;
constexpr int HINT_SIZE = 14;
constexpr int HINT_MIN_SIZE = 10;
constexpr int BUTTON_SIZE = 15;

constexpr UINT_PTR POLL_TIMER = 1;
constexpr UINT_PTR RESTART_TIMER = 2;
constexpr UINT_PTR CLOSE_TIMER = 3;

constexpr COLORREF rgb(unsigned value) {
    return RGB((value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
}

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

bool face_installed(const wchar_t* face) {
    LOGFONTW wanted{};
    wanted.lfCharSet = DEFAULT_CHARSET;
    wcsncpy(wanted.lfFaceName, face, LF_FACESIZE - 1);
    bool found = false;
    HDC dc = ::GetDC(nullptr);
    ::EnumFontFamiliesExW(
        dc, &wanted,
        [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM data) -> int {
            *reinterpret_cast<bool*>(data) = true;
            return 0;
        },
        reinterpret_cast<LPARAM>(&found), 0);
    ::ReleaseDC(nullptr, dc);
    return found;
}

const wchar_t* chinese_face() {
    static const wchar_t* face = [] {
        for (const wchar_t* f : FACES)
            if (face_installed(f)) return f;
        return FACES[0];
    }();
    return face;
}

HFONT make_font(int size, bool bold) {
    return ::CreateFontW(-size, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                         OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, chinese_face());
}

// Where each part sits inside the client area.
constexpr RECT CARD{18, 18, WIDTH - 18, HEIGHT - 18};
constexpr int X = 48;
constexpr int INNER = WIDTH - 96;
constexpr int PERCENT_WIDTH = 56;
constexpr RECT HEADING{X, 42, X + INNER, 70};
constexpr RECT STATUS{X, 76, X + INNER, 100};
constexpr RECT BAR{X, 108, X + INNER - PERCENT_WIDTH - 12, 128};
constexpr RECT PERCENT{X + INNER - PERCENT_WIDTH, 106, X + INNER, 130};
constexpr RECT HINT{X, 138, X + INNER, 184};
constexpr RECT BUTTON{X + INNER - 88, 188, X + INNER, 218};

}  // namespace

struct UpdateProgressWindow::Widgets {
    HWND window = nullptr;
    HFONT heading = nullptr, status = nullptr, percent = nullptr, button = nullptr;
    int hint_size = HINT_SIZE;
    ~Widgets() {
        for (HFONT f : {heading, status, percent, button})
            if (f) ::DeleteObject(f);
    }
};

namespace {

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

void fill(HDC dc, const RECT& r, COLORREF colour) {
    HBRUSH brush = ::CreateSolidBrush(colour);
    ::FillRect(dc, &r, brush);
    ::DeleteObject(brush);
}

void text(HDC dc, HFONT font, COLORREF colour, const std::wstring& s, RECT r, UINT format) {
    ::SelectObject(dc, font);
    ::SetTextColor(dc, colour);
    ::DrawTextW(dc, s.c_str(), static_cast<int>(s.size()), &r, format | DT_NOPREFIX);
}

}  // namespace

UpdateProgressWindow::UpdateProgressWindow(UpdaterOptions options)
    : options_(std::move(options)), queue_(std::make_shared<EventQueue>()), widgets_(std::make_unique<Widgets>()) {}

UpdateProgressWindow::~UpdateProgressWindow() {
    if (widgets_->window) ::DestroyWindow(widgets_->window);
}

void UpdateProgressWindow::build() {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = window_procedure;
    type.hInstance = instance;
    type.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    type.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
    type.lpszClassName = L"OrvaneUpdaterWindow";
    if (!::RegisterClassExW(&type) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw std::runtime_error("无法打开更新窗口：无法注册窗口类");

    Widgets& w = *widgets_;
    w.heading = make_font(HEADING_SIZE, true);
    w.status = make_font(STATUS_SIZE, false);
    w.percent = make_font(STATUS_SIZE, true);
    w.button = make_font(BUTTON_SIZE, false);

    // A fixed client area of 560 x 260, centred on the screen.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT frame{0, 0, WIDTH, HEIGHT};
    ::AdjustWindowRectEx(&frame, style, FALSE, 0);
    const int frame_width = frame.right - frame.left;
    const int frame_height = frame.bottom - frame.top;
    const int left = std::max(0, (::GetSystemMetrics(SM_CXSCREEN) - WIDTH) / 2) + frame.left;
    const int top = std::max(0, (::GetSystemMetrics(SM_CYSCREEN) - HEIGHT) / 2) + frame.top;
    w.window = ::CreateWindowExW(0, type.lpszClassName, wide(UpdateProgressModel::TITLE).c_str(), style,
                                 std::max(0, left), std::max(0, top), frame_width, frame_height, nullptr, nullptr,
                                 instance, this);
    if (!w.window) throw std::runtime_error("无法打开更新窗口：无法创建窗口");
}

void UpdateProgressWindow::refresh() {
    Widgets& w = *widgets_;
    if (!w.window) return;
    // The largest hint size whose wrapped text fits its row.
    HDC dc = ::GetDC(w.window);
    const std::wstring hint = wide(model_.hint);
    int size = HINT_SIZE;
    for (; size > HINT_MIN_SIZE; --size) {
        HFONT font = make_font(size, false);
        HGDIOBJ old = ::SelectObject(dc, font);
        RECT measure{0, 0, HINT.right - HINT.left, 0};
        ::DrawTextW(dc, hint.c_str(), static_cast<int>(hint.size()), &measure, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
        ::SelectObject(dc, old);
        ::DeleteObject(font);
        if (measure.bottom <= HINT.bottom - HINT.top && measure.right <= HINT.right - HINT.left) break;
    }
    ::ReleaseDC(w.window, dc);
    w.hint_size = size;
    ::InvalidateRect(w.window, nullptr, FALSE);
}

void UpdateProgressWindow::poll() {
    bool changed = false;
    for (const UpdaterEvent& event : queue_->take_all()) {
        model_.apply(event);
        changed = true;
    }
    if (changed) refresh();
    if (model_.finished) {
        ::KillTimer(widgets_->window, POLL_TIMER);
        if (model_.pending_launch) ::SetTimer(widgets_->window, RESTART_TIMER, RESTART_DELAY_MS, nullptr);
    }
}

void UpdateProgressWindow::on_poll(void* self) { static_cast<UpdateProgressWindow*>(self)->poll(); }

void UpdateProgressWindow::on_restart(void* data) {
    auto* self = static_cast<UpdateProgressWindow*>(data);
    ::KillTimer(self->widgets_->window, RESTART_TIMER);
    bool close = self->model_.restart([](const std::filesystem::path& path) { launch_application(path); });
    self->refresh();
    if (close) ::SetTimer(self->widgets_->window, CLOSE_TIMER, CLOSE_DELAY_MS, nullptr);
}

void UpdateProgressWindow::on_close_later(void* data) {
    auto* self = static_cast<UpdateProgressWindow*>(data);
    ::KillTimer(self->widgets_->window, CLOSE_TIMER);
    ::DestroyWindow(self->widgets_->window);
}

int UpdateProgressWindow::run() {
    build();
    refresh();
    ::ShowWindow(widgets_->window, SW_SHOWNORMAL);
    ::UpdateWindow(widgets_->window);
    // The worker holds its own share of the queue, so it may outlive the
    // window without touching freed memory; it never keeps the process up.
    std::shared_ptr<EventQueue> queue = queue_;
    UpdaterOptions options = options_;
    std::thread([queue, options] { run_update_worker(options, *queue); }).detach();
    ::SetTimer(widgets_->window, POLL_TIMER, POLL_MS, nullptr);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    widgets_->window = nullptr;
    return model_.exit_code;
}

// The window procedure, reached through the object's pointer stored at
// creation; a friend of the window for its private parts.
struct UpdateProgressWindowAccess {
    static LRESULT handle(UpdateProgressWindow& self, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto& w = *self.widgets_;
        if (!w.window) w.window = window;
        const UpdateProgressModel& model = self.model_;
        switch (message) {
            case WM_TIMER:
                if (wparam == POLL_TIMER) UpdateProgressWindow::on_poll(&self);
                if (wparam == RESTART_TIMER) UpdateProgressWindow::on_restart(&self);
                if (wparam == CLOSE_TIMER) UpdateProgressWindow::on_close_later(&self);
                return 0;
            case WM_CLOSE:
                // The title bar's close button and Alt+F4.
                if (self.model_.request_close())
                    ::DestroyWindow(window);
                else
                    self.refresh();
                return 0;
            case WM_LBUTTONUP: {
                POINT p{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
                if (model.close_button_visible && ::PtInRect(&BUTTON, p)) ::DestroyWindow(window);
                return 0;
            }
            case WM_KEYDOWN:
                if ((wparam == VK_RETURN || wparam == VK_SPACE) && model.close_button_visible)
                    ::DestroyWindow(window);
                if (wparam == VK_ESCAPE) ::PostMessageW(window, WM_CLOSE, 0, 0);
                return 0;
            case WM_ERASEBKGND:
                return 1;
            case WM_PAINT: {
                PAINTSTRUCT ps;
                HDC target = ::BeginPaint(window, &ps);
                // Drawn off screen and copied at once, so nothing flickers
                // while the bar moves.
                HDC dc = ::CreateCompatibleDC(target);
                HBITMAP bitmap = ::CreateCompatibleBitmap(target, WIDTH, HEIGHT);
                HGDIOBJ old_bitmap = ::SelectObject(dc, bitmap);
                ::SetBkMode(dc, TRANSPARENT);
                fill(dc, RECT{0, 0, WIDTH, HEIGHT}, rgb(0xf5f7fb));
                fill(dc, CARD, rgb(0xffffff));
                text(dc, w.heading, rgb(0x17233d), wide(UpdateProgressModel::HEADING), HEADING,
                     DT_LEFT | DT_VCENTER | DT_SINGLELINE);
                text(dc, w.status, rgb(0x667085), wide(model.status), STATUS,
                     DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
                fill(dc, BAR, rgb(0xe8ecf2));
                RECT done = BAR;
                done.right = BAR.left + (BAR.right - BAR.left) * std::clamp(model.percent, 0, 100) / 100;
                if (done.right > done.left) fill(dc, done, rgb(0xff5757));
                text(dc, w.percent, rgb(0xff5757), wide(model.percent_text()), PERCENT,
                     DT_RIGHT | DT_VCENTER | DT_SINGLELINE);
                HFONT hint_font = make_font(w.hint_size, false);
                text(dc, hint_font, rgb(0x98a2b3), wide(model.hint), HINT, DT_LEFT | DT_TOP | DT_WORDBREAK);
                if (model.close_button_visible) {
                    fill(dc, BUTTON, rgb(0xff5757));
                    text(dc, w.button, rgb(0xffffff), L"关闭", BUTTON, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
                }
                ::BitBlt(target, 0, 0, WIDTH, HEIGHT, dc, 0, 0, SRCCOPY);
                ::SelectObject(dc, old_bitmap);
                ::DeleteObject(hint_font);
                ::DeleteObject(bitmap);
                ::DeleteDC(dc);
                ::EndPaint(window, &ps);
                return 0;
            }
            case WM_DESTROY:
                ::PostQuitMessage(0);
                return 0;
        }
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
};

namespace {

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<UpdateProgressWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(window, message, wparam, lparam);
    return UpdateProgressWindowAccess::handle(*self, window, message, wparam, lparam);
}

}  // namespace

}  // namespace updater
