#pragma once

// What the bench programs share: their command line ("--name value" options
// and lone "--name" switches) and the percentiles they print.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvane::testing {

// One option of a bench's command line. `take` gets the value (nullptr for
// a switch) and says whether it fits.
struct BenchFlag {
    std::string name;
    bool is_switch = false;
    std::function<bool(const char* value)> take;
};

inline BenchFlag text_flag(std::string name, std::string& into) {
    return {std::move(name), false, [&into](const char* v) {
                into = v;
                return true;
            }};
}
inline BenchFlag path_flag(std::string name, std::filesystem::path& into) {
    return {std::move(name), false, [&into](const char* v) {
                into = v;
                return true;
            }};
}
inline BenchFlag positive_int_flag(std::string name, int& into) {
    return {std::move(name), false, [&into](const char* v) { return (into = std::atoi(v)) > 0; }};
}
inline BenchFlag positive_number_flag(std::string name, double& into) {
    return {std::move(name), false, [&into](const char* v) { return (into = std::atof(v)) > 0; }};
}
inline BenchFlag switch_flag(std::string name, bool& into) {
    return {std::move(name), true, [&into](const char*) {
                into = true;
                return true;
            }};
}

// False on an unknown option, a missing value or one that does not fit:
// the bench then prints its usage.
inline bool parse_bench_flags(int argc, char** argv, const std::vector<BenchFlag>& flags) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto flag = std::find_if(flags.begin(), flags.end(), [&](const BenchFlag& f) { return f.name == arg; });
        if (flag == flags.end()) return false;
        const char* value = nullptr;
        if (!flag->is_switch) {
            if (i + 1 >= argc) return false;
            value = argv[++i];
        }
        if (!flag->take(value)) return false;
    }
    return true;
}

// A service's address as given on the command line, without the slashes
// at its end (paths are appended to it).
inline std::string base_url_of(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// A bench's main(): its usage and exit code 2 for a command line it cannot
// read, the message and exit code 1 when the run throws, else what the run
// returns.
template <class Options>
int bench_main(int argc, char** argv, const char* usage, bool (*parse)(int, char**, Options&),
               int (*run)(const Options&)) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

// The value at fraction p (0..1) of the sorted values, 0 for none.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[at];
}

}  // namespace orvane::testing
