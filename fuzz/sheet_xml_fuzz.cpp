// The worksheet scanner reads sheet XML with a tag scanner of its own, so
// it meets every malformed byte sequence itself, in one pass and in parts.
#include "common/app_error.h"
#include "fuzz/fuzz_input.h"
#include "tasks/xlsx/xlsx_internal.h"

using namespace orvane::xlsx;
using namespace orvane::xlsx::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml = orvane::fuzzing::as_text(data, size);
    WorkbookInfo info;
    // Indexes the seeds use.
    info.shared_strings = std::make_shared<const std::vector<std::string>>(
        std::vector<std::string>{"TikTok昵称(必填)", "视频路径(必填)", "a", "b"});
    info.date_styles = {DateStyle::None, DateStyle::DateTime, DateStyle::TimeOfDay};
    auto attempt = [](auto&& f) {
        try {
            f();
        } catch (const orvane::AppError&) {
        } catch (const ScanError&) {
            // malformed XML: the workbook reader turns this into its message
        }
    };
    attempt([&] { (void)scan_sheet(xml, "Sheet1", info); });
    attempt([&] {
        for (auto part : split_sheet_rows(xml, 3)) scan_sheet_part(part, info, [](Row&) {});
    });
    attempt([&] { (void)cleared_row_text(xml); });
    attempt([&] { (void)decode_escapes(xml); });
    attempt([&] { (void)scan_shared_strings(xml); });
    attempt([&] { (void)shift_formula(xml, 3, 1); });
    return 0;
}
