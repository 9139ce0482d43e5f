#include "release/release_trees.h"

#include "release/release_package.h"
#include "updater/package_fixture.h"

#include <vector>

namespace fs = std::filesystem;
using updater_testing::get;
using updater_testing::put;
using updater_testing::sha256_text;

namespace release_testing {

namespace {

void put_program(const fs::path& path, const std::string& text) {
    put(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Something shaped like a library: a table of addresses and code-like runs,
// large enough that a patch is worth it.
std::string library(int generation) {
    std::string data;
    for (int i = 0; i < 60000; ++i) {
        unsigned address = 0x400000u + static_cast<unsigned>(i) * 16u + (i > 30000 ? generation * 32u : 0u);
        for (int b = 0; b < 4; ++b) data.push_back(static_cast<char>((address >> (8 * b)) & 0xff));
        data += "\x48\x89\xe5";
        data.push_back(static_cast<char>(i * 7919 % 251));
    }
    return data;
}

std::string record(const char* version, long long code) {
    return std::string("{\"version\": \"") + version + "\", \"versionCode\": " + std::to_string(code) +
           ", \"notes\": \"修复发布失败后的重试。\"}\n";
}

}  // namespace

std::string main_program() { return ORVANE_APP_NAME_UTF8; }

void make_old_installation(const fs::path& root) {
    put_program(root / release::path_from_text(main_program()), "#!/bin/sh\necho version 1000005\n");
    put(root / "orvane_window.so", library(0));
    put_program(root / "carried" / "updater", "#!/bin/sh\necho updater\n");
    put(root / "assets" / "app_icon.ico", "icon");
    put(root / "translations" / "qtbase_zh_CN.qm", "translations");
    put(root / "legacy-notes.txt", "dropped by the next version\n");
    put(root / "release.json", record("V1.0.5", OLD_CODE));
}

void make_new_installation(const fs::path& root) {
    make_old_installation(root);
    put_program(root / release::path_from_text(main_program()),
                "#!/bin/sh\necho version 1000006\necho started > \"$(dirname \"$0\")/started.txt\"\n");
    put(root / "orvane_window.so", library(1));
    put(root / fs::path(std::u8string(u8"说明")) / "新功能.txt", "新版本带来的文件\n");
    fs::remove(root / "legacy-notes.txt");
    put(root / "release.json", record("V1.0.6", NEW_CODE));
}

void add_user_data(const fs::path& root) {
    put(root / "assets" / "config.json", "{\"accounts\": []}\n");
    put(root / "assets" / "publish_records.db", "records");
    put(root / fs::path(std::u8string(u8"账号文件夹")) / "a" / "Default" / "Cookies", "cookies");
    put(root / fs::path(std::u8string(u8"任务表格目录")) / "t.xlsx", "sheet");
}

std::map<std::string, std::string> files_of(const fs::path& root, const std::vector<std::string>& skip) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        auto u8 = entry.path().lexically_relative(root).generic_u8string();
        std::string relative(u8.begin(), u8.end());
        bool skipped = false;
        for (const std::string& s : skip) skipped = skipped || relative.rfind(s, 0) == 0;
        if (skipped) continue;
        bool exec = (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
        files[relative] = std::string(exec ? "x:" : "f:") + sha256_text(get(entry.path()));
    }
    return files;
}

}  // namespace release_testing
