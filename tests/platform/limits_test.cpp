/*
 * Checks two answers against the live system: that the soft limit on open files can be raised to
 * the hard one, and whether the user behind a loopback connection is recognised. The first test
 * changes the limit of the test process itself, and the second opens a real connection to have
 * ports to look up.
 */
#include "platform/limits.h"
#include "platform/socket_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane {
namespace {

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // The test lowers the soft limit to 256 and expects a climb back to a known number, which
    // needs a finite hard limit above that.
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 256) GTEST_SKIP() << "no finite hard limit above 256";
    // Only the soft value is changed, since an unprivileged process could not raise a lowered hard
    // limit again.
    rlimit lowered = before;
    lowered.rlim_cur = 256;  // the common desktop default is not much more
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(open_file_limit().soft, 256u);

    OpenFileLimit after = raise_open_file_limit();
    EXPECT_EQ(after.soft, static_cast<std::uint64_t>(before.rlim_max));
    EXPECT_EQ(after.hard, static_cast<std::uint64_t>(before.rlim_max));
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, before.rlim_max);
    // Raising again changes nothing.
    EXPECT_EQ(raise_open_file_limit().soft, after.soft);
}

// Closes its descriptor at the end of the scope, also when an ASSERT leaves the test early.
struct Socket {
    int fd = -1;
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(SocketOwner, OwnLoopbackConnectionIsThisUsersAndUnknownPeersAreNot) {
    Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The socket was bound with port zero, so the system chose one, and getsockname() has written
    // it back into address for connect() to use.
    int server_port = ntohs(address.sin_port);

    Socket client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    Socket accepted(::accept(listener.fd, nullptr, nullptr));
    sockaddr_in client_address{};
    length = sizeof client_address;
    ::getsockname(client.fd, reinterpret_cast<sockaddr*>(&client_address), &length);
    int client_port = ntohs(client_address.sin_port);

    EXPECT_EQ(loopback_peer_owner("127.0.0.1", client_port, "127.0.0.1", server_port), SocketOwner::this_user);
    // The accepted end is a different socket: asking with the roles swapped finds the
    // server side, which is ours too; a port nobody uses is unknown.
    EXPECT_EQ(loopback_peer_owner("127.0.0.1", server_port, "127.0.0.1", client_port), SocketOwner::this_user);
    // Uses port 1, or 2 should the server have port 1, so the pair never matches the open
    // connection.
    EXPECT_EQ(loopback_peer_owner("127.0.0.1", client_port, "127.0.0.1", server_port == 1 ? 2 : 1),
              SocketOwner::unknown);
    EXPECT_EQ(loopback_peer_owner("not an address", client_port, "127.0.0.1", server_port), SocketOwner::unknown);
}

}  // namespace
}  // namespace orvane
