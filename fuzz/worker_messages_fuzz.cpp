// Worker messages as the window takes them: each line is read with the
// channel's bounds, its numbers checked, and the fields the poll uses read
// the way it reads them. A line must never crash the window, and no number
// the window adds up may leave the range a sheet can have.
#include "common/app_error.h"
#include "fuzz/fuzz_input.h"
#include "publishing/account_worker.h"
#include "publishing/run_monitor.h"
#include "store/records.h"

#include <cmath>
#include <cstdlib>

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::map<std::string, long long> increments;
    for (const std::string& line : fuzzing::lines_of(fuzzing::as_text(data, size))) {
        std::optional<Json> parsed = read_json(line, {MAX_WORKER_MESSAGE_BYTES});
        if (!parsed || !parsed->is_object()) continue;
        const Json message = checked_worker_message(std::move(*parsed));
        const std::string type = json_text(message, "type");
        if (type == "log") {
            (void)json_text(message, "message");
        } else if (type == "progress") {
            const long long total = json_int(message, "total");
            const long long increment = json_int(message, "daily_increment");
            if (total < 0 || total > MAX_TASK_ROW_COUNT || increment < 0 || increment > MAX_TASK_ROW_COUNT) std::abort();
            for (const Json& index : message["completed"])
                if (!index.is_number_integer() || index.get<long long>() < 0 || index.get<long long>() >= MAX_TASK_ROW_COUNT)
                    std::abort();
            long long& sum = increments[json_text(message, "account_name")];
            sum = std::min(sum + increment, MAX_TASK_ROW_COUNT);
            (void)static_cast<int>(sum);
        } else if (type == "stage") {
            // A report the window keeps: its numbers within a sheet, its
            // time a finite one, and the monitor's estimate finite with it.
            const std::optional<RunStageReport> report = run_stage_report(message);
            if (!report) std::abort();
            if (report->row < 0 || report->rows > MAX_TASK_ROW_COUNT || report->left > MAX_TASK_ROW_COUNT) std::abort();
            if (report->next_at && !(*report->next_at >= 0 && *report->next_at <= MAX_REPORTED_EPOCH_SECONDS))
                std::abort();
            MonitoredPair pair;
            pair.report = report;
            pair.rows_timed = 1;
            pair.row_seconds_sum = 60;
            if (const std::optional<double> end = RunMonitor::estimated_end(pair, 1.7e9); end && !std::isfinite(*end))
                std::abort();
        } else if (type == "account_update") {
            const Json fields = message.value("account", Json::object());
            if (fields.is_object()) {
                try {
                    (void)Account::from_json(fields);
                } catch (const AppError&) {
                }
            }
        } else if (type == "finished") {
            const Json result = message.value("result", Json::array());
            if (result.is_array())
                for (const Json& item : result) {
                    (void)json_int(item, "success");
                    (void)json_int(item, "failed");
                    (void)json_text(item, "account");
                }
        } else if (type == "failed") {
            (void)json_text(message, "error");
        }
    }
    return 0;
}
