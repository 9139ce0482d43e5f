// orvane-release: the publisher's side of updates. Makes an update package
// between two installations, the feed over a folder of packages, and proves
// that a package turns one installation into the other.

#include "release/release_error.h"
#include "release/release_package.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace release;

namespace {

// Status for a command line that could not be understood. Commands that were understood but failed
// end with 1, so a calling script can tell the two apart.
constexpr int EXIT_USAGE = 2;

const char* USAGE = R"(usage:
  orvane-release make-package --from OLD_INSTALL --to NEW_INSTALL --version-code N
                              [--base-version-code M] [--version TEXT] [--notes-file FILE]
                              [--launch-path PATH] --out PACKAGE.zip
      Without --base-version-code the package applies to any installed version
      and carries every file of NEW_INSTALL whole.
  orvane-release make-feed --packages DIR --base-url HTTPS_URL --out FEED.json
                           [--product NAME] [--notes-file FILE]
  orvane-release verify --package PACKAGE.zip --from OLD_INSTALL --to NEW_INSTALL
                        [--current-code M])";

// Kept apart from ReleaseError so that main can print the usage text after mistakes in the command
// line, and only after those.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "--name value" pairs; every name must be one the command knows.
std::map<std::string, std::string> parse(const std::vector<std::string>& args, const std::set<std::string>& known,
                                         const std::set<std::string>& required) {
    std::map<std::string, std::string> values;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (!known.count(name)) throw UsageError("unknown option " + name);
        if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
        if (values.count(name)) throw UsageError(name + " given twice");
        // The inner step moves onto the value and the loop's own step onto the next name: for
        // "--to new --out p.zip", i goes 0, 1, 2, 3, 4. The value is taken as it stands, so a
        // leading dash, as in "--current-code -1", is accepted.
        values[name] = args[++i];
    }
    // Runs after all arguments are read, so an unknown or repeated option is reported before a
    // missing one.
    for (const std::string& name : required) {
        if (!values.count(name)) throw UsageError("missing " + name);
    }
    return values;
}

// Callers ask for an optional name only after checking that it was given, because at() throws for
// an absent one. Signs are accepted here; whether a negative number makes sense is left to the
// command.
long long whole(const std::map<std::string, std::string>& values, const std::string& name) {
    const std::string& text = values.at(name);
    // stoll stops at the first character it cannot use and reports how many it consumed: "12x"
    // gives 2 against a length of 3 and is refused. Empty or overflowing text throws, which leaves
    // used at 0.
    size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size()) throw UsageError(name + " must be a whole number, not " + text);
    return value;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path_from_text(path), std::ios::binary);
    if (!in) throw ReleaseError("无法读取文件：" + path);
    std::ostringstream text;
    text << in.rdbuf();
    // Line breaks at the end are cut, since editors add them: "Fixed.\r\n\n" becomes "Fixed.".
    // Breaks inside the text stay.
    std::string value = text.str();
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
}

int make_package_command(const std::vector<std::string>& args) {
    auto values = parse(args,
                        {"--from", "--to", "--version-code", "--base-version-code", "--version", "--notes-file",
                         "--launch-path", "--out"},
                        {"--from", "--to", "--version-code", "--out"});
    // Options that were not given must stay unset here, because make_package treats an absent base
    // code or absent notes differently from a given one.
    PackageOptions options;
    options.from = path_from_text(values["--from"]);
    options.to = path_from_text(values["--to"]);
    options.out = path_from_text(values["--out"]);
    options.version_code = whole(values, "--version-code");
    if (values.count("--base-version-code")) options.base_version_code = whole(values, "--base-version-code");
    if (values.count("--version")) options.version = values["--version"];
    if (values.count("--notes-file")) options.notes = read_text(values["--notes-file"]);
    if (values.count("--launch-path")) options.launch_path = values["--launch-path"];
    const PackageReport report = make_package(options);
    // Results go to standard output as key=value lines and errors to standard error, so a script
    // can read the one without the other.
    std::printf("package=%s\nreplaced=%d\npatched=%d\ndeleted=%d\nunchanged=%d\nchanged_bytes=%llu\npackage_bytes=%llu\n"
                "seconds=%.2f\n",
                path_text(options.out).c_str(), report.replaced, report.patched, report.deleted, report.unchanged,
                static_cast<unsigned long long>(report.changed_bytes),
                static_cast<unsigned long long>(report.package_bytes), report.seconds);
    return 0;
}

int make_feed_command(const std::vector<std::string>& args) {
    auto values = parse(args, {"--packages", "--base-url", "--out", "--product", "--notes-file"},
                        {"--packages", "--base-url", "--out"});
    FeedOptions options;
    options.packages_dir = path_from_text(values["--packages"]);
    options.base_url = values["--base-url"];
    options.out = path_from_text(values["--out"]);
    options.product = values.count("--product") ? values["--product"] : ORVANE_UPDATE_PRODUCT_UTF8;
    if (values.count("--notes-file")) options.notes = read_text(values["--notes-file"]);
    const auto feed = make_feed(options);
    // The feed is const, where operator[] must not be used on a missing key. make_feed writes
    // "latest" and "deltas" in every feed, but "universal" only sometimes, hence the contains().
    std::printf("feed=%s\nlatest=%s\ndeltas=%zu\nuniversal=%s\n", path_text(options.out).c_str(),
                feed["latest"]["versionCode"].dump().c_str(), feed["deltas"].size(),
                feed.contains("universal") ? "yes" : "no");
    return 0;
}

int verify_command(const std::vector<std::string>& args) {
    auto values = parse(args, {"--package", "--from", "--to", "--current-code"}, {"--package", "--from", "--to"});
    std::optional<long long> code;
    if (values.count("--current-code")) code = whole(values, "--current-code");
    // A mismatch is thrown, not returned, so reaching the next line means that the package
    // produced the target installation.
    const VerifyReport report = verify_package(path_from_text(values["--package"]), path_from_text(values["--from"]),
                                               path_from_text(values["--to"]), code);
    std::printf("verified=%d files\nlaunch=%s\n", report.files, path_text(report.launch_path).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cerr << USAGE << "\n";
        // Asking for help succeeds; giving no arguments is a usage error, though both print the
        // same text.
        return args.empty() ? EXIT_USAGE : 0;
    }
    // Copied before the erase, which shifts the remaining arguments down and would change what a
    // reference points at.
    const std::string command = args[0];
    args.erase(args.begin());
    try {
        if (command == "make-package") return make_package_command(args);
        if (command == "make-feed") return make_feed_command(args);
        if (command == "verify") return verify_command(args);
        throw UsageError("unknown command " + command);
    } catch (const UsageError& e) {
        // This handler has to stand before the one for std::exception, which would otherwise catch
        // a UsageError too and return 1 without the usage text.
        std::cerr << "orvane-release: " << e.what() << "\n" << USAGE << "\n";
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
