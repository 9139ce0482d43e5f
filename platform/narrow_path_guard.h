#pragma once
// Windows build only, forced into every production source of the main
// program: a std::filesystem::path made from a narrow std::string reads it in
// the ANSI code page there, so "任务A.xlsx" would name another file. These
// deleted overloads are exact matches for a narrow string and so turn every
// such conversion in a file call or a path join into a compile error; the
// program converts through path_from_text / path_text instead. They are never
// called and change no behaviour.
#if defined(__cplusplus) && __cplusplus >= 202002L
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace std::filesystem {

template <class T>
concept orvane_narrow_text_ =
    std::is_same_v<std::remove_cvref_t<T>, std::string> || std::is_same_v<std::remove_cvref_t<T>, std::string_view>;
template <class... A>
concept orvane_any_narrow_text_ = (orvane_narrow_text_<A> || ...);

#define ORVANE_NO_NARROW_PATH(name) \
    template <class... A>           \
        requires orvane_any_narrow_text_<A...>                                                                      \
    void name(A&&...) = delete;
ORVANE_NO_NARROW_PATH(exists)
ORVANE_NO_NARROW_PATH(is_regular_file)
ORVANE_NO_NARROW_PATH(is_directory)
ORVANE_NO_NARROW_PATH(is_empty)
ORVANE_NO_NARROW_PATH(is_symlink)
ORVANE_NO_NARROW_PATH(remove)
ORVANE_NO_NARROW_PATH(remove_all)
ORVANE_NO_NARROW_PATH(file_size)
ORVANE_NO_NARROW_PATH(resize_file)
ORVANE_NO_NARROW_PATH(create_directory)
ORVANE_NO_NARROW_PATH(create_directories)
ORVANE_NO_NARROW_PATH(last_write_time)
ORVANE_NO_NARROW_PATH(absolute)
ORVANE_NO_NARROW_PATH(canonical)
ORVANE_NO_NARROW_PATH(weakly_canonical)
ORVANE_NO_NARROW_PATH(rename)
ORVANE_NO_NARROW_PATH(copy)
ORVANE_NO_NARROW_PATH(copy_file)
ORVANE_NO_NARROW_PATH(status)
ORVANE_NO_NARROW_PATH(symlink_status)
ORVANE_NO_NARROW_PATH(equivalent)
ORVANE_NO_NARROW_PATH(permissions)
ORVANE_NO_NARROW_PATH(read_symlink)
#undef ORVANE_NO_NARROW_PATH

template <class S>
    requires orvane_narrow_text_<S>
path operator/(const path&, const S&) = delete;

}  // namespace std::filesystem
#endif
