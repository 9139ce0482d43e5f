#include "platform/socket_owner.h"

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on
#include "platform/process_windows.h"
#include <memory>
#include <vector>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#endif

namespace orvane {

#ifdef _WIN32

namespace {

using windows::OwnedHandle;
using windows::token_user;

// Returns 0 when no row matches, when the table can't be read, or when either address isn't
// numeric IPv4.
DWORD owning_pid_v4(const std::string& peer, int peer_port, const std::string& local, int local_port) {
    IN_ADDR peer_addr{}, local_addr{};
    if (InetPtonA(AF_INET, peer.c_str(), &peer_addr) != 1 || InetPtonA(AF_INET, local.c_str(), &local_addr) != 1)
        return 0;
    DWORD size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    // Connections may open between the two calls, so 4096 spare bytes leave room for the table to
    // grow.
    std::vector<unsigned char> buffer(size + 4096);
    size = static_cast<DWORD>(buffer.size());
    if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0) != NO_ERROR) return 0;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr == peer_addr.S_un.S_addr && ntohs(static_cast<u_short>(row.dwLocalPort)) == peer_port &&
            row.dwRemoteAddr == local_addr.S_un.S_addr && ntohs(static_cast<u_short>(row.dwRemotePort)) == local_port)
            return row.dwOwningPid;
    }
    return 0;
}

}  // namespace

SocketOwner loopback_peer_owner(const std::string& peer_address, int peer_port, const std::string& local_address,
                                int local_port) {
    DWORD pid = owning_pid_v4(peer_address, peer_port, local_address, local_port);
    if (pid == 0) return SocketOwner::unknown;
    OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // A process we may not even query belongs to someone else.
    if (!process) return SocketOwner::other_user;
    std::vector<unsigned char> theirs = token_user(process.get());
    std::vector<unsigned char> mine = token_user(GetCurrentProcess());
    if (theirs.empty() || mine.empty()) return SocketOwner::unknown;
    PSID their_sid = reinterpret_cast<TOKEN_USER*>(theirs.data())->User.Sid;
    PSID my_sid = reinterpret_cast<TOKEN_USER*>(mine.data())->User.Sid;
    return EqualSid(their_sid, my_sid) ? SocketOwner::this_user : SocketOwner::other_user;
}

#else

namespace {

// An endpoint as the socket tables print it: the raw network-order words of
// the address, each shown as a native 32-bit hexadecimal number, a colon
// and the port in hexadecimal. Comparing texts keeps the scan of a table
// with thousands of tunnels cheap.
bool table_text(const std::string& address, int port, bool v6, std::string& out) {
    std::uint32_t words[4] = {0, 0, 0, 0};
    in_addr v4{};
    if (!v6) {
        if (inet_pton(AF_INET, address.c_str(), &v4) != 1) return false;
        std::memcpy(&words[0], &v4, 4);
    } else {
        in6_addr a6{};
        if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) {
            // An IPv4 peer of a dual-stack socket appears as ::ffff:a.b.c.d.
            if (inet_pton(AF_INET, address.c_str(), &v4) != 1) return false;
            unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            std::memcpy(mapped + 12, &v4, 4);
            std::memcpy(&a6, mapped, 16);
        }
        std::memcpy(words, &a6, 16);
    }
    // The longest text is 32 address digits, a colon and 4 port digits, 37 characters, so it fits
    // with its terminator.
    char buffer[64];
    int n = 0;
    for (int i = 0; i < (v6 ? 4 : 1); ++i) n += std::snprintf(buffer + n, sizeof buffer - n, "%08X", words[i]);
    std::snprintf(buffer + n, sizeof buffer - n, ":%04X", static_cast<unsigned>(port));
    out = buffer;
    return true;
}

// The uid column of the row whose local end is `peer` and whose remote end
// is `local`; -1 when there is none.
long long owner_in_table(const char* path, bool v6, const std::string& peer, int peer_port, const std::string& local,
                         int local_port) {
    std::string want_local_field, want_remote_field;
    // An IPv6 address can't be written for the IPv4 table; that gives -1 here and sends the caller
    // on to the IPv6 table.
    if (!table_text(peer, peer_port, v6, want_local_field) || !table_text(local, local_port, v6, want_remote_field))
        return -1;
    std::ifstream in(path);
    if (!in) return -1;
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        // "sl local rem st queues timer retransmits uid ..."
        std::istringstream fields(line);
        std::string slot, local_field, remote_field;
        if (!(fields >> slot >> local_field >> remote_field)) continue;
        if (local_field != want_local_field || remote_field != want_remote_field) continue;
        std::string state, queues, timer, retransmits;
        long long uid = -1;
        // Four columns are read only to reach the uid. Both ends have matched by now, so an
        // unreadable uid ends the search.
        if (fields >> state >> queues >> timer >> retransmits >> uid) return uid;
        return -1;
    }
    return -1;
}

}  // namespace

SocketOwner loopback_peer_owner(const std::string& peer_address, int peer_port, const std::string& local_address,
                                int local_port) {
    long long uid = owner_in_table("/proc/net/tcp", false, peer_address, peer_port, local_address, local_port);
    // An IPv4 peer missing from the first table may belong to a dual-stack socket, which this
    // second table lists in mapped form. Uid 0 is a valid answer, so only negative values count as
    // not found.
    if (uid < 0) uid = owner_in_table("/proc/net/tcp6", true, peer_address, peer_port, local_address, local_port);
    if (uid < 0) return SocketOwner::unknown;
    return static_cast<uid_t>(uid) == ::geteuid() ? SocketOwner::this_user : SocketOwner::other_user;
}

#endif

}  // namespace orvane
