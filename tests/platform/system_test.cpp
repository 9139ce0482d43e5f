/*
 * Compares the process-level helpers with the running system: identity and executable path, thread
 * names, a loopback port probe, page buffers and environment variables. Expected values come from
 * direct system calls or from fixed cases. The environment test changes PATH for the whole process
 * and sets the earlier value again before it ends.
 */
#include "platform/environment.h"
#include "platform/page_buffer.h"
#include "platform/port_probe.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace orvane;

namespace {

// Names a short-lived thread and reads the name back on it, so the test's own thread keeps its
// name. The join must come before `seen` is returned, or both threads could touch it at once.
std::string thread_name_after(const std::string& name) {
    std::string seen;
    std::thread worker([&] {
        set_current_thread_name(name);
        char buffer[64] = {};
        ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
        seen = buffer;
    });
    worker.join();
    return seen;
}

}  // namespace

TEST(ThisProcess, IdentityAndPrivileges) {
    EXPECT_EQ(current_process_id(), static_cast<int>(::getpid()));
    EXPECT_EQ(running_as_root(), ::geteuid() == 0);
    const auto exe = current_executable_path();
    EXPECT_TRUE(exe.is_absolute());
    // Tied to the name of the test binary: renaming that target breaks this check.
    EXPECT_EQ(exe.filename(), "platform_tests");
    EXPECT_EQ(app_dir(), exe.parent_path());
    EXPECT_TRUE(is_executable_file(exe));
    EXPECT_FALSE(is_executable_file(exe.parent_path()));
    EXPECT_FALSE(is_executable_file(""));
}

TEST(ThisProcess, ThreadNamesAreShortenedOnCharacterBoundaries) {
    struct Case {
        const char* name;
        const char* kept;
    } cases[] = {
        {"proxy-bridge-12345", "proxy-bridge-12"},
        {"short", "short"},
        {"代理桥接线程", "代理桥接线"},  // 15 bytes hold five of these characters
        {"ab代理桥接线程", "ab代理桥接"},  // 14 bytes: the sixth character would need 17
    };
    // Linux keeps 15 bytes of a thread name plus a terminator. "proxy-bridge-12345" has 18 bytes
    // and loses its last three; a multi-byte name has to be cut between characters, or it would
    // end in broken UTF-8.
    for (const auto& c : cases) EXPECT_EQ(thread_name_after(c.name), c.kept) << c.name;
}

TEST(PortProbe, SeesOnlyListeningLoopbackPorts) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname then
    // tells which.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    EXPECT_FALSE(loopback_port_accepts(port));  // bound, not listening
    ASSERT_EQ(::listen(fd, 4), 0);
    EXPECT_TRUE(loopback_port_accepts(port));
    ::close(fd);
    EXPECT_FALSE(loopback_port_accepts(port));
    EXPECT_FALSE(loopback_port_accepts(0));
    // 70000 doesn't fit in 16 bits and would wrap to 4464, so it must be refused before it is
    // narrowed to a port.
    EXPECT_FALSE(loopback_port_accepts(70000));
}

TEST(PageBuffer, LargeBlocksAreMappedAndEveryBlockIsWritable) {
    // The sizes lie on both sides of 2 MiB: 0 and 100 bytes are expected unmapped, 2 MiB and 5 MiB
    // mapped, so the boundary itself belongs to the mapped side.
    for (size_t size : {size_t(0), size_t(100), size_t(2) << 20, size_t(5) << 20}) {
        PageBuffer buffer(size);
        ASSERT_EQ(buffer.size(), size);
        EXPECT_EQ(buffer.mapped(), size >= (size_t(2) << 20)) << size;
        if (size) {
            // Filling the block to its last byte shows that the whole requested size can be
            // written, not just its first page.
            std::memset(buffer.data(), 'x', size);
            EXPECT_EQ(buffer.data()[size - 1], 'x');
        }
        PageBuffer moved(std::move(buffer));
        EXPECT_EQ(moved.size(), size);
        // The source must end up empty, or two objects would own the same block.
        EXPECT_EQ(buffer.size(), 0u);
        EXPECT_EQ(buffer.data(), nullptr);
        PageBuffer assigned;
        assigned = std::move(moved);
        EXPECT_EQ(assigned.size(), size);
    }
}

TEST(Environment, LibraryFolderGoesInFrontOfPath) {
    const std::string before = environment_variable("PATH").value_or("");
    add_library_search_folder("/opt/app/qt/bin");
    EXPECT_EQ(environment_variable("PATH").value(), "/opt/app/qt/bin" + std::string(path_list_separator()) + before);
    set_environment_variable("PATH", before);
    EXPECT_FALSE(environment_variable("ORVANE_SURELY_UNSET_VARIABLE").has_value());
    EXPECT_FALSE(ui_font_substitutes().empty());
}
