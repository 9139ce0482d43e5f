#pragma once

// Pictures of failed rows: what the page showed when a row failed, kept
// beside the publish records under the id of the row's record, so the
// operator sees why a post failed without running it again.

#include "net/cdp_connection.h"
#include "store/store_settings.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class CdpPage;

// Pictures are never wider than this: a 1920-pixel window gives a picture an
// operator can read and that stays a few hundred kilobytes.
inline constexpr int FAILURE_PICTURE_MAX_WIDTH = 1280;
inline constexpr const char* FAILURE_PICTURES_FOLDER = "publish_failures";

// What a capture brought back.
struct PageCapture {
    std::string png;  // the encoded picture
    std::string url;  // the page's address at the capture
    int width = 0;
    int height = 0;
};

// Width and height from a PNG's header; nothing when the bytes do not start
// like a PNG.
std::optional<std::pair<int, int>> png_dimensions(std::string_view bytes);

// A picture of the visible part of the page, at most FAILURE_PICTURE_MAX_WIDTH
// pixels wide. Password fields are painted over for the capture and restored
// afterwards; when the page refuses the masking, nothing is captured. Raises
// AppError when the page cannot be captured within the wait.
PageCapture capture_failure_page(CdpPage& page, Millis timeout);

// One stored picture.
struct FailurePicture {
    long long record_id = 0;
    std::filesystem::path picture;
    std::string url;
    std::string captured_at;
};

// The folder of the pictures: "<id>.png" and its details "<id>.json" (the
// page address and the time of the capture). Every file is written through a
// temporary sibling, so a picture is either there whole or not at all.
class FailurePictures {
public:
    explicit FailurePictures(std::filesystem::path folder);
    // The folder beside a publish record database.
    static std::filesystem::path folder_beside(const std::filesystem::path& database);

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path picture_path(long long record_id) const;
    std::filesystem::path details_path(long long record_id) const;

    // Stores the capture under the record's id; returns the picture's path.
    // Raises AppError when it cannot be written.
    std::filesystem::path save(long long record_id, const PageCapture& capture) const;
    std::optional<FailurePicture> find(long long record_id) const;
    // The ids that have a picture.
    std::set<long long> ids() const;

    // Never raise: a file that cannot be removed now goes at the next tidy-up.
    void remove(const std::vector<long long>& record_ids) const;
    // Pictures of ids up to `last_id` (a cleared store's).
    void remove_up_to(long long last_id) const;

    // Removes the oldest pictures (lowest ids) until the folder holds at most
    // `limit_bytes`; `keep_id`'s picture stays even when it alone is larger.
    // Returns the ids removed, oldest first.
    std::vector<long long> prune(unsigned long long limit_bytes, long long keep_id = 0) const;
    // Temporaries of killed writers, and pictures whose record is gone
    // (deleted while a worker was still writing the picture). `record_ids`
    // are the records that exist and `last_id` the highest id the store ever
    // gave, read together: a picture of a later id belongs to a record added
    // since, and stays.
    void remove_leftovers(const std::set<long long>& record_ids, long long last_id) const;

private:
    struct Entry {
        long long id = 0;
        unsigned long long bytes = 0;
    };
    std::vector<Entry> entries() const;

    std::filesystem::path folder_;
};

// "assets/publish_failures/17.png": the picture as the log names it, relative
// to the application folder when it lies inside it.
std::string failure_picture_log_name(const std::filesystem::path& app_dir, const std::filesystem::path& picture);

}  // namespace orvane
