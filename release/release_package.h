#pragma once

// The publisher's three jobs: an update package between two installations,
// the feed over a folder of packages, and the proof that a package turns one
// installation into the other. The package format is the updater's: its
// path rules and its application code are used here as they are, so that
// what this tool accepts is what the updater accepts.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace release {

inline constexpr const char* PACKAGE_FORMAT = "orvane-delta-v1";
inline constexpr const char* FEED_FORMAT = "orvane-update-feed-v1";
// Beside the executable in every installation the build lays out.
inline constexpr const char* RELEASE_RECORD = "release.json";

struct PackageOptions {
    std::filesystem::path from;
    std::filesystem::path to;
    std::filesystem::path out;
    long long version_code = 0;
    // None: a package for any installed version, which then brings every
    // file of the new installation whole.
    std::optional<long long> base_version_code;
    // Empty: taken from the new installation's release record.
    std::string version;
    std::optional<std::string> notes;
    // Empty: the main program under its canonical name.
    std::string launch_path;
};

struct PackageReport {
    int replaced = 0;
    int patched = 0;
    int deleted = 0;
    int unchanged = 0;
    // Sum of the sizes of the new and changed files of the new installation.
    std::uint64_t changed_bytes = 0;
    std::uint64_t package_bytes = 0;
    double seconds = 0;
};

// The release record of an installation ({} when it has none).
nlohmann::json read_release_record(const std::filesystem::path& install_dir);

// Writes the package (through a temporary sibling) and reports what it
// holds. Refuses with ReleaseError, before anything is written, a package
// that would touch a path the updater protects, a new installation without
// its launch program or with links, and a version code that contradicts the
// new installation's release record.
PackageReport make_package(const PackageOptions& options);

// The manifest of a package.
nlohmann::json read_manifest(const std::filesystem::path& package);

struct FeedOptions {
    std::filesystem::path packages_dir;
    // HTTPS address of the folder the packages are served from.
    std::string base_url;
    std::filesystem::path out;
    std::string product;
    // Overrides the newest package's notes for "latest".
    std::optional<std::string> notes;
};

// The feed over every package in the folder: per installed version the
// package leading furthest from it, the universal package leading furthest,
// with sizes and digests; "latest" is the highest version any package reaches.
nlohmann::ordered_json make_feed(const FeedOptions& options);

struct VerifyReport {
    std::filesystem::path launch_path;  // relative to the installation
    int files = 0;
};

// Applies the package to a copy of `from` with the updater's own code and
// compares the result with `to` file by file, byte for byte and by execute
// bit. `current_code` defaults to the package's base version. Throws
// ReleaseError naming the differences.
VerifyReport verify_package(const std::filesystem::path& package, const std::filesystem::path& from,
                            const std::filesystem::path& to, std::optional<long long> current_code = {});

// UTF-8 text of a path and back.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(const std::string& text);

}  // namespace release
