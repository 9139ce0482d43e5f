#include "common/file_names.h"

#include "common/text.h"

#include <fmt/format.h>

namespace orvane {

std::size_t name_byte_budget(std::string_view suffix) {
    return FILE_NAME_MAX_BYTES - FILE_NAME_SIBLING_ROOM - suffix.size();
}

std::string name_length_problem(std::string_view what, const std::string& name, std::string_view suffix) {
    const std::size_t budget = name_byte_budget(suffix);
    if (name.size() <= budget) return {};
    // A Chinese character takes three bytes of UTF-8, a letter or digit one.
    return fmt::format("{}过长：最多 {} 个汉字（或 {} 个字母、数字），当前 {} 个字。请缩短后再继续。", what, budget / 3,
                       budget, char_count(name));
}

}  // namespace orvane
