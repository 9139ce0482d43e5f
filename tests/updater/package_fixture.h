#pragma once

// Installations and packages built for the updater's tests: packages are
// written by the fixture's own ZIP writer (independent of the reader), patches
// by the test encoder.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace updater_testing {

struct Member {
    // (name, text), (name, "", file) or (name, "", "", link target)
    Member(std::string name_ = {}, std::string text_ = {}, std::string file_ = {}, std::string symlink_ = {})
        : name(std::move(name_)), text(std::move(text_)), file(std::move(file_)), symlink(std::move(symlink_)) {}
    std::string name;
    std::string text;            // contents, unless `file` or `symlink` is set
    std::string file;            // take the bytes of this file
    std::string symlink;         // a link member pointing here
    bool executable = false;
};

// Writes the archive with zlib (package_fixture.cpp); a manifest, when
// given, becomes the member "manifest.json".
void build_package(const std::filesystem::path& out, const std::vector<Member>& members,
                   const nlohmann::json& manifest = nullptr);

std::string sha256_text(const std::string& data);
void put(const std::filesystem::path& path, const std::string& data);
std::string get(const std::filesystem::path& path);

// Every folder and file under root (its type, bytes and execute bit), keyed
// by relative path; folders whose relative path starts with one of `skip`
// are left out.
std::map<std::string, std::string> tree_state(const std::filesystem::path& root,
                                              const std::vector<std::string>& skip = {});

// A small installation: the main program, a library to patch, a file to
// delete and the user's data that no package may touch.
void make_installation(const std::filesystem::path& root);

}  // namespace updater_testing
