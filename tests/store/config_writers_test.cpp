#include "store/json_store.h"

#include "common/app_info.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvane;
using orvane::testing::read_text;
using orvane::testing::TempDir;

namespace {

// Saves the document again and again until killed, each time a little
// different and large enough that a write takes a while.
[[noreturn]] void keep_saving(const fs::path& config, const std::string& label) {
    std::unique_ptr<JsonStore> opened;
    while (!opened) {
        try {
            opened = std::make_unique<JsonStore>(config);
        } catch (...) {
        }
    }
    JsonStore& store = *opened;
    for (int round = 0;; ++round) {
        ProxyEndpoint proxy;
        proxy.proxy_id = std::string(32, 'a');
        proxy.name = label + std::to_string(round);
        proxy.host = "127.0.0.1";
        proxy.port = 1080;
        proxy.status_detail = std::string(200000 + round % 7, 'x');
        try {
            store.upsert_proxy(proxy);
        } catch (...) {
            // A failed save is the caller's to report; this writer goes on.
        }
    }
}

}  // namespace

// Two processes saving one document must never expose a half-written file:
// each writer has its own temporary sibling, so neither truncates or renames
// the other's unfinished bytes. (The single instance per installation keeps
// two windows apart; this is the document's own guarantee beneath it.)
TEST(ConfigWriters, TwoProcessesSavingNeverExposeAHalfDocument) {
    TempDir dir;
    const fs::path config = dir.path() / "assets" / "config.json";
    { JsonStore(config).add_group("起始"); }
    pid_t writers[2];
    for (int i = 0; i < 2; ++i) {
        writers[i] = ::fork();
        if (writers[i] == 0) keep_saving(config, i == 0 ? "甲" : "乙");
    }
    int reads = 0;
    int broken = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < until) {
        const std::string text = read_text(config);
        ++reads;
        if (!Json::accept(text)) ++broken;
    }
    for (pid_t pid : writers) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_GT(reads, 20);
    EXPECT_EQ(broken, 0) << broken << " of " << reads << " reads saw a broken document";
    EXPECT_TRUE(Json::accept(read_text(config)));
    // Killed mid-write, the writers leave at most their own temporaries, and
    // nothing that reads as a document.
    for (const auto& entry : fs::directory_iterator(config.parent_path())) {
        const std::string name = path_text(entry.path().filename());
        if (name == "config.json") continue;
        EXPECT_TRUE(name.front() == '.' && name.ends_with(".tmp")) << name;
    }
}
