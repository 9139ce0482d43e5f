#include "platform/port_listener.h"

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on
#include "platform/process_windows.h"

#include <algorithm>
#include <cstring>
#include <memory>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#endif

namespace orvane {

#ifdef _WIN32

namespace {

using windows::OwnedHandle;
using windows::token_user;

// The table asked for with room to spare: it may grow between the calls.
std::vector<unsigned char> tcp_table(ULONG family) {
    // The first call only learns the size, and the second fills a buffer 4096 bytes larger. If the
    // table outgrew even that, the pair is repeated, up to four times; another error ends the
    // loop. A successful result is never an empty vector, so callers can take empty to mean
    // failure.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = 0;
        GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        std::vector<unsigned char> buffer(size + 4096);
        size = static_cast<DWORD>(buffer.size());
        const DWORD rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER) break;
    }
    return {};
}

void add_pid(std::vector<int>& pids, DWORD pid) {
    // A process can hold several matching sockets, for example one per address family, but is
    // listed once. Pid 0 is left out here and noted by the caller as an unknown holder.
    if (pid != 0 && std::find(pids.begin(), pids.end(), static_cast<int>(pid)) == pids.end())
        pids.push_back(static_cast<int>(pid));
}

}  // namespace

LoopbackListener loopback_listener(int port) {
    LoopbackListener listener;
    if (port <= 0 || port > 65535) return listener;
    // The table keeps the port in network order in the low 16 bits, so the wanted port is
    // converted once instead of each row. On a little-endian machine 9222 (0x2406) is compared as
    // 0x0624.
    const u_short wanted = htons(static_cast<u_short>(port));
    std::vector<int> pids;
    bool unknown_holder = false;

    // IPv4: 127.0.0.1 itself or every address.
    std::vector<unsigned char> v4 = tcp_table(AF_INET);
    if (!v4.empty()) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            if (static_cast<u_short>(row.dwLocalPort) != wanted) continue;
            if (row.dwLocalAddr != htonl(INADDR_LOOPBACK) && row.dwLocalAddr != htonl(INADDR_ANY)) continue;
            listener.found = true;
            if (row.dwOwningPid == 0) unknown_holder = true;
            add_pid(pids, row.dwOwningPid);
        }
    }
    // IPv6: every address (a dual-stack socket takes IPv4 connections too)
    // or the IPv4-mapped loopback address.
    std::vector<unsigned char> v6 = tcp_table(AF_INET6);
    if (!v6.empty()) {
        static const unsigned char ANY[16] = {0};
        static const unsigned char MAPPED_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
            if (static_cast<u_short>(row.dwLocalPort) != wanted) continue;
            if (std::memcmp(row.ucLocalAddr, ANY, 16) != 0 && std::memcmp(row.ucLocalAddr, MAPPED_LOOPBACK, 16) != 0)
                continue;
            listener.found = true;
            if (row.dwOwningPid == 0) unknown_holder = true;
            add_pid(pids, row.dwOwningPid);
        }
    }
    if (!listener.found) return listener;
    listener.pids = pids;

    // The owner: the user of every holding process's token. A process that
    // may not even be asked belongs to someone else.
    const std::vector<unsigned char> mine = token_user(GetCurrentProcess());
    // Starts true only if this process's own user is known and every matching row named a process.
    // The loop below can only turn it false.
    bool all_mine = !mine.empty() && !unknown_holder && !pids.empty();
    bool other = false;
    for (int pid : pids) {
        OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
        if (!process) {
            // Only a refusal counts as another user. Other failures, such as a process that has
            // ended since the table was read, leave the owner undecided.
            if (GetLastError() == ERROR_ACCESS_DENIED) other = true;
            all_mine = false;
            continue;
        }
        const std::vector<unsigned char> theirs = token_user(process.get());
        if (theirs.empty() || mine.empty()) {
            all_mine = false;
            continue;
        }
        // The SID pointers lead into the two byte vectors, so both must stay alive until EqualSid
        // returns.
        const auto* their_user = reinterpret_cast<const TOKEN_USER*>(theirs.data());
        const auto* my_user = reinterpret_cast<const TOKEN_USER*>(mine.data());
        if (!EqualSid(their_user->User.Sid, my_user->User.Sid)) {
            other = true;
            all_mine = false;
        }
    }
    // The order matters: one holder known to be another user decides the result even if others
    // could not be examined.
    listener.owner = other ? SocketOwner::other_user : all_mine ? SocketOwner::this_user : SocketOwner::unknown;
    return listener;
}

#else

namespace {

// An address as the socket tables print it: the raw network-order words of
// the address, each shown as a native 32-bit hexadecimal number.
std::string table_address(const char* text, bool v6) {
    std::uint32_t words[4] = {0, 0, 0, 0};
    if (v6) {
        in6_addr a{};
        if (inet_pton(AF_INET6, text, &a) != 1) return {};
        std::memcpy(words, &a, 16);
    } else {
        in_addr a{};
        if (inet_pton(AF_INET, text, &a) != 1) return {};
        std::memcpy(words, &a, 4);
    }
    char buffer[40];
    int n = 0;
    for (int i = 0; i < (v6 ? 4 : 1); ++i) n += std::snprintf(buffer + n, sizeof buffer - n, "%08X", words[i]);
    return buffer;
}

constexpr const char* LISTEN_STATE = "0A";

struct TableHit {
    long long uid = -1;
    std::string inode;
};

// Rows in the listening state on one of `addresses` at the port.
void listening_rows(const char* path, const std::vector<std::string>& addresses, int port,
                    std::vector<TableHit>& hits) {
    char port_text[8];
    // The port column is four upper-case hexadecimal digits in normal reading order, unlike the
    // address: 80 is "0050" and 9222 is "2406".
    std::snprintf(port_text, sizeof port_text, "%04X", static_cast<unsigned>(port));
    std::ifstream in(path);
    // A table that cannot be opened adds no rows, so the other address family can still give an
    // answer.
    if (!in) return;
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        // "sl local rem st queues timer retransmits uid timeout inode ..."
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, timeout;
        TableHit hit;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> hit.uid >> timeout >>
              hit.inode))
            continue;
        if (state != LISTEN_STATE) continue;
        // The address is printed as bare hexadecimal digits, so the first colon is the one before
        // the port, even for IPv6.
        size_t colon = local.find(':');
        if (colon == std::string::npos || local.substr(colon + 1) != port_text) continue;
        const std::string address = local.substr(0, colon);
        for (const std::string& wanted : addresses)
            if (address == wanted) {
                hits.push_back(hit);
                break;
            }
    }
}

bool all_digits(const char* s) {
    // The empty string has no digits and is refused. The callers use this to pass over names such
    // as "." and ".." and the non-process entries of /proc.
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Processes with an open file that is the socket `inode`.
std::vector<int> socket_holders(const std::vector<std::string>& inodes) {
    std::vector<std::string> wanted;
    // This is the text a descriptor's link under /proc/<pid>/fd gives for a socket, so holders are
    // found by comparing strings. Inode 12345 becomes "socket:[12345]".
    for (const std::string& inode : inodes) wanted.push_back("socket:[" + inode + "]");
    std::vector<int> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* entry = readdir(proc)) {
        if (!all_digits(entry->d_name)) continue;
        std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = opendir(fd_dir.c_str());
        if (!fds) continue;  // another user's process, or gone
        bool holds = false;
        while (dirent* fd = readdir(fds)) {
            if (!all_digits(fd->d_name)) continue;
            char target[64];
            // readlink adds no terminator, so one byte of the buffer is kept back for it.
            ssize_t n = readlink((fd_dir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            for (const std::string& w : wanted)
                if (w == target) holds = true;
            // One match settles the process, which also keeps its pid from being added twice.
            if (holds) break;
        }
        closedir(fds);
        if (holds) pids.push_back(std::atoi(entry->d_name));
    }
    closedir(proc);
    return pids;
}

}  // namespace

LoopbackListener loopback_listener(int port) {
    LoopbackListener listener;
    if (port <= 0 || port > 65535) return listener;
    std::vector<TableHit> hits;
    listening_rows("/proc/net/tcp", {table_address("127.0.0.1", false), table_address("0.0.0.0", false)}, port, hits);
    listening_rows("/proc/net/tcp6", {table_address("::ffff:127.0.0.1", true), table_address("::", true)}, port, hits);
    if (hits.empty()) return listener;
    listener.found = true;
    bool mine = true;
    bool known = true;
    std::vector<std::string> inodes;
    for (const TableHit& hit : hits) {
        if (hit.uid < 0) known = false;
        else if (static_cast<uid_t>(hit.uid) != ::geteuid()) mine = false;
        // Inode 0 names no socket that could be searched for, so such a row counts towards the
        // owner but not towards the pids.
        if (hit.inode != "0") inodes.push_back(hit.inode);
    }
    // The owner comes from the table's user column alone, so it is known even when the holder's
    // open files cannot be read and pids stays empty.
    listener.owner = !mine ? SocketOwner::other_user : known ? SocketOwner::this_user : SocketOwner::unknown;
    if (!inodes.empty()) listener.pids = socket_holders(inodes);
    return listener;
}

#endif

}  // namespace orvane
