/*
 * Sets up, under one temporary directory, an account store, a publish record store and the task
 * sheet folder, and offers helpers that fill them. The path text returned by write_sheet is what
 * add takes as its sheet, so a record and its workbook agree on the path. The helpers don't depend
 * on one another: add checks neither sheet nor account, so a test can record a result for a sheet
 * that was never written or an account that was never added.
 */
#pragma once

// Publish records and task sheets for the records page and the task pool:
// a real record store, real workbooks written by openpyxl, real accounts.
#include "common/app_info.h"
#include "publishing/publish_records.h"
#include "store/json_store.h"
#include "support/test_support.h"
#include "tasks/xlsx/sheet_support.h"
#include "window_test_support.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvane::testing {

// Tests fill this as an aggregate, {"甲", "/v/0.mp4"}, so the member order matters: account and
// media must stay first.
struct RecordSheetRow {
    std::string account;
    std::string media;
    std::string caption = "夏日穿搭分享";
    std::string publish_time = "2026-03-01 09:05";
};

class RecordsFixture {
public:
    RecordsFixture()
        : store(config_file(dir.path())), records(publish_records_db(dir.path())) {
        std::filesystem::create_directories(task_sheets_dir(dir.path()));
    }

    Account add_account(const std::string& name) {
        return add_test_account(store, dir.path(), name, "", ACCOUNT_STATUS_OK);
    }

    // A task sheet in the task folder, written by openpyxl.
    std::string write_sheet(const std::string& file, const std::vector<RecordSheetRow>& rows) {
        const auto path = task_sheets_dir(dir.path()) / path_from_text(file);
        Json data = Json::array();
        for (const auto& r : rows) {
            data.push_back(Json::array({r.account, r.media, r.caption, "", "", "", r.publish_time, "本地发布"}));
        }
        make_openpyxl_workbook(path, task_sheet_layout(data));
        return path_text(path);
    }

    // Adds one publish result. `row` counts from 0 while the media name counts from 1, so row 0 of
    // 甲 becomes /素材/甲/第1条.mp4. `reason` is used only for a failed status and is dropped for a
    // success.
    long long add(const std::string& sheet, const std::string& account, long long row, const char* status,
                  const std::string& reason = "等待视频上传完成超时", const std::string& created_at = {}) {
        NewPublishRecord r;
        r.task_path = sheet;
        r.task_name = path_text(path_from_text(sheet).stem());
        r.account_name = account;
        r.row_index = row;
        r.media_path = "/素材/" + account + "/第" + std::to_string(row + 1) + "条.mp4";
        r.publish_type = PUBLISH_TYPE_VIDEO;
        r.status = status;
        if (std::string(status) == PUBLISH_STATUS_FAILED) {
            r.failure_stage = "素材上传";
            r.failure_reason = reason;
            r.failure_advice = "请确认视频路径存在、文件可正常播放，并检查发布页是否已完整加载。";
        }
        r.created_at = created_at;
        return records.add(r);
    }

    // Must stay the first member: store and records are built from its path in declaration order,
    // and they are destroyed before the directory is.
    TempDir dir;
    JsonStore store;
    PublishRecordStore records;
};

}  // namespace orvane::testing
