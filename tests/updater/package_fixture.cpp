/*
 * Builds the inputs of the updater's tests and reads back their results. build_package describes
 * the wanted members in a JSON file and lets a Python script write the archive. make_installation
 * lays out a small program folder, and tree_state turns a folder into a map, so that two moments
 * can be compared with ==. put, get and sha256_text are the shared helpers beneath them.
 */
#include "updater/package_fixture.h"

#include "support/test_support.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace updater_testing {

void build_package(const fs::path& out, const std::vector<Member>& members, const nlohmann::json& manifest) {
    nlohmann::json list = nlohmann::json::array();
    // A null manifest adds no member, which lets a test supply a broken "manifest.json" of its own
    // or none at all.
    if (!manifest.is_null()) list.push_back({{"name", "manifest.json"}, {"text", manifest.dump(2)}});
    for (const Member& m : members) {
        nlohmann::json j{{"name", m.name}, {"executable", m.executable}};
        // A link target wins over a file, and a file over text; a member with neither is written
        // from its text, even when that is empty.
        if (!m.symlink.empty()) {
            j["symlink"] = m.symlink;
        } else if (!m.file.empty()) {
            j["file"] = m.file;
        } else {
            j["text"] = m.text;
        }
        list.push_back(j);
    }
    fs::path description = out;
    description += ".json";
    put(description, nlohmann::json{{"members", list}}.dump());
    auto script = orvane::testing::test_source_dir() / "updater" / "make_package.py";
    auto result = orvane::testing::run_command({"/usr/bin/python3", script.string(), description.string(), out.string()});
    // Removed before the exit code is looked at, so a failed run leaves no description behind and
    // tests can count what lies beside the package.
    fs::remove(description);
    if (result.exit_code != 0) throw std::runtime_error("make_package.py failed: " + result.output);
}

std::string sha256_text(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* HEX = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(HEX[digest[i] >> 4]);
        text.push_back(HEX[digest[i] & 15]);
    }
    return text;
}

void put(const fs::path& path, const std::string& data) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, not an error, so a test expecting "" does
// not prove that the file exists.
std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::map<std::string, std::string> tree_state(const fs::path& root, const std::vector<std::string>& skip) {
    std::map<std::string, std::string> state;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        bool skipped = false;
        for (const std::string& s : skip) skipped = skipped || rel.rfind(s, 0) == 0;
        if (skipped) {
            // Without this the iterator would still descend into the skipped folder.
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // Links are tested first because is_directory follows them and would report a link to a
        // folder as "dir".
        if (it->is_symlink()) {
            state[rel] = "link:" + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            state[rel] = "dir";
        } else {
            bool exec = (it->status().permissions() & fs::perms::owner_exec) != fs::perms::none;
            // The modification time is part of the value, so rewriting a file with identical bytes
            // also shows up as a change.
            state[rel] = std::string(exec ? "x:" : "f:") + sha256_text(get(it->path())) + ":" +
                         std::to_string(fs::last_write_time(it->path()).time_since_epoch().count());
        }
    }
    return state;
}

void make_installation(const fs::path& root) {
    put(root / "zezirod.exe", "#!/bin/sh\necho old\n");
    fs::permissions(root / "zezirod.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    std::string library;
    // 7919 and 10007 are both prime, so the 4000 numbers are all different and text from one place
    // is not simply repeated elsewhere.
    for (int i = 0; i < 4000; ++i) library += "entry " + std::to_string(i * 7919 % 10007) + ";";
    put(root / "lib" / "core.bin", library);
    put(root / "readme.txt", "old readme\n");
    put(root / "obsolete.txt", "to be deleted\n");
    put(root / "assets" / "config.json", "{\"accounts\": []}\n");
    put(root / "assets" / "publish_records.db", "records");
    put(root / "assets" / "app_icon.ico", "icon");
    put(root / fs::path(u8"账号文件夹") / "a" / "Default" / "Cookies", "cookies");
}

}  // namespace updater_testing
