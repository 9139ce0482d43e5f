#pragma once

// Two installations as a publisher has them after two builds: version
// 1000005 and version 1000006, which changes the main program and the
// window library, adds a file and drops one.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace release_testing {

inline constexpr long long OLD_CODE = 1000005;
inline constexpr long long NEW_CODE = 1000006;

// The canonical name of the main program, the default launch path.
std::string main_program();

// The installation of OLD_CODE.
void make_old_installation(const std::filesystem::path& root);
// The installation of NEW_CODE; its main program, once started, leaves
// "started.txt" beside itself.
void make_new_installation(const std::filesystem::path& root);
// The operator's data, which no package touches.
void add_user_data(const std::filesystem::path& root);

// Every regular file under root by relative path: "x:" or "f:" (the owner's
// execute bit) and its SHA-256. Paths starting with one of `skip` are left out.
std::map<std::string, std::string> files_of(const std::filesystem::path& root,
                                            const std::vector<std::string>& skip = {});

}  // namespace release_testing
