#include "proxy/socket_io.h"

#include "common/app_error.h"
#include "platform/socket_wait.h"

#include <boost/asio/connect.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane::proxy_detail {

using namespace std::chrono_literals;

namespace {

int poll_timeout_ms(std::chrono::milliseconds timeout) {
    // poll takes -1 as "wait without limit", so a zero or negative timeout switches the deadline
    // off for the waits that use this helper.
    if (timeout.count() <= 0) return -1;
    return static_cast<int>(timeout.count());
}

int wait_one(tcp::socket& socket, bool write, int timeout_ms) {
    SocketWait wait{static_cast<NativeSocket>(socket.native_handle()), write};
    return wait_sockets(&wait, 1, timeout_ms);
}

}  // namespace

WaitResult wait_readable(tcp::socket& socket, std::chrono::milliseconds timeout) {
    int rc = wait_one(socket, false, poll_timeout_ms(timeout));
    if (rc < 0) throw AppError(fmt::format("等待网络数据失败：{}", socket_error_text()));
    return rc == 0 ? WaitResult::timeout : WaitResult::ready;
}

bool wait_either_readable(tcp::socket* a, tcp::socket* b, std::chrono::milliseconds timeout, bool& a_ready,
                         bool& b_ready) {
    SocketWait fds[2];
    size_t count = 0;
    int a_index = -1, b_index = -1;
    if (a) {
        a_index = static_cast<int>(count);
        fds[count++] = SocketWait{static_cast<NativeSocket>(a->native_handle())};
    }
    if (b) {
        b_index = static_cast<int>(count);
        fds[count++] = SocketWait{static_cast<NativeSocket>(b->native_handle())};
    }
    a_ready = b_ready = false;
    int rc = wait_sockets(fds, count, poll_timeout_ms(timeout));
    if (rc < 0) throw AppError(fmt::format("等待网络数据失败：{}", socket_error_text()));
    if (rc == 0) return false;
    if (a_index >= 0 && fds[a_index].ready) a_ready = true;
    if (b_index >= 0 && fds[b_index].ready) b_ready = true;
    return true;
}

bool Interrupt::watch(tcp::socket& socket) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    handles_.push_back(socket.native_handle());
    return true;
}

void Interrupt::forget(tcp::socket::native_handle_type handle) {
    std::lock_guard lock(mutex_);
    auto found = std::find(handles_.begin(), handles_.end(), handle);
    if (found != handles_.end()) handles_.erase(found);
}

void Interrupt::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (auto handle : handles_) shutdown_socket(static_cast<NativeSocket>(handle));
}

bool Interrupt::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::vector<tcp::endpoint> system_lookup(const std::string& host, int port) {
    boost::asio::io_context io;
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) throw AppError(fmt::format("无法解析代理地址 {}：{}", host, ec.message()));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    return endpoints;
}

std::vector<tcp::endpoint> resolve_with_timeout(const std::string& host, int port, std::chrono::milliseconds timeout,
                                                const NameLookup& lookup, const Interrupt* interrupt) {
    struct Pending {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::vector<tcp::endpoint> endpoints;
        std::string error;
    };
    auto pending = std::make_shared<Pending>();
    try {
        std::thread([pending, lookup, host, port] {
            std::vector<tcp::endpoint> endpoints;
            std::string error;
            try {
                endpoints = lookup(host, port);
            } catch (const std::exception& e) {
                error = operator_message(e);
                if (error.empty()) error = "解析失败";
            }
            std::lock_guard lock(pending->mutex);
            pending->endpoints = std::move(endpoints);
            pending->error = std::move(error);
            pending->done = true;
            pending->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        throw AppError(fmt::format("无法解析代理地址 {}：{}", host, operator_message(e)));
    }
    std::unique_lock lock(pending->mutex);
    // In slices, so that a cancelled interrupt is noticed within one.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pending->done) {
        if (interrupt && interrupt->cancelled()) throw AppError(fmt::format("解析代理地址 {} 已中止。", host));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw AppError(fmt::format("解析代理地址 {} 超时。", host));
        pending->done_cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, 50ms),
                                  [&] { return pending->done; });
    }
    if (!pending->error.empty()) throw AppError(pending->error);
    return pending->endpoints;
}

tcp::socket connect_with_timeout(boost::asio::io_context& io, const std::string& host, int port,
                                 std::chrono::milliseconds timeout, Interrupt* interrupt) {
    boost::system::error_code ec;
    std::vector<tcp::endpoint> endpoints = resolve_with_timeout(host, port, timeout, system_lookup, interrupt);

    std::string last_error = "没有可用的地址";
    for (const auto& endpoint : endpoints) {
        tcp::socket socket(io);
        socket.open(endpoint.protocol(), ec);
        if (ec) {
            last_error = ec.message();
            continue;
        }
        // By handle: the socket may have been moved out by the time this ends.
        struct Watched {
            Interrupt* interrupt;
            tcp::socket::native_handle_type handle;
            ~Watched() {
                if (interrupt) interrupt->forget(handle);
            }
        } watched{interrupt, socket.native_handle()};
        if (interrupt && !interrupt->watch(socket)) throw AppError(fmt::format("连接代理 {}:{} 已中止。", host, port));
        // Asio's blocking connect waits without limit; connect by hand on a
        // non-blocking socket and poll for completion instead.
        socket.non_blocking(true, ec);
        const auto native = static_cast<NativeSocket>(socket.native_handle());
        int error = start_connect(native, endpoint.data(), endpoint.size());
        if (connect_in_progress(error)) {
            int prc = wait_one(socket, true, poll_timeout_ms(timeout));
            if (prc == 0) {
                error = connect_timed_out_error();
            } else if (prc < 0) {
                error = last_socket_error();
            } else {
                error = finished_connect_error(native);
            }
        }
        if (error != 0) {
            last_error = socket_error_text(error);
            continue;
        }
        socket.non_blocking(false, ec);
        socket.set_option(tcp::no_delay(true), ec);
        return socket;
    }
    throw AppError(fmt::format("无法连接代理 {}:{}：{}", host, port, last_error));
}

std::string read_once(tcp::socket& socket, size_t max, std::chrono::milliseconds timeout) {
    if (timeout.count() > 0 && wait_readable(socket, timeout) == WaitResult::timeout)
        throw AppError("等待代理响应超时。");
    std::string buffer(max, '\0');
    boost::system::error_code ec;
    size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
    // An orderly close by the peer is a normal result, so callers must test for empty text before
    // using the data.
    if (ec == boost::asio::error::eof) return {};
    if (ec) throw AppError(fmt::format("读取网络数据失败：{}", ec.message()));
    buffer.resize(n);
    return buffer;
}

void write_all(tcp::socket& socket, std::string_view bytes, std::chrono::milliseconds stall) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        int rc = wait_one(socket, true, poll_timeout_ms(stall));
        if (rc < 0) throw AppError(fmt::format("等待发送网络数据失败：{}", socket_error_text()));
        if (rc == 0) throw AppError("发送网络数据超时：对方长时间没有接收。");
        // Non-blocking per call, so a full buffer brings us back to the bounded wait.
        long n = send_available(static_cast<NativeSocket>(socket.native_handle()), bytes.data() + sent,
                                bytes.size() - sent);
        if (n < 0) throw AppError(fmt::format("发送网络数据失败：{}", socket_error_text()));
        sent += static_cast<size_t>(n);
    }
}

}  // namespace orvane::proxy_detail
