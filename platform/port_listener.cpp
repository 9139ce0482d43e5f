#include "platform/port_listener.h"

#ifndef _WIN32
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

LoopbackListener loopback_listener(int) {
    // Not looked up on this system yet: the listener is reported as unknown,
    // so a caller that must know refuses rather than trusting the port.
    LoopbackListener listener;
    listener.found = true;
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
    std::snprintf(port_text, sizeof port_text, "%04X", static_cast<unsigned>(port));
    std::ifstream in(path);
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
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Processes with an open file that is the socket `inode`.
std::vector<int> socket_holders(const std::vector<std::string>& inodes) {
    std::vector<std::string> wanted;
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
            ssize_t n = readlink((fd_dir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            for (const std::string& w : wanted)
                if (w == target) holds = true;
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
        if (hit.inode != "0") inodes.push_back(hit.inode);
    }
    listener.owner = !mine ? SocketOwner::other_user : known ? SocketOwner::this_user : SocketOwner::unknown;
    if (!inodes.empty()) listener.pids = socket_holders(inodes);
    return listener;
}

#endif

}  // namespace orvane
