#pragma once

// What the bench programs that publish to the creator-studio sandbox share:
// the sandbox itself and a program folder of their own.
#include "browser/browser_launcher.h"
#include "browser/browser_settings.h"
#include "common/app_info.h"
#include "sandbox/studio_sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace orvane::testing {

// The sandbox at the address given on the command line, else one of the
// bench's own for as long as the object lives.
class BenchSandbox {
public:
    explicit BenchSandbox(const std::string& url) : base_url_(url) {
        if (base_url_.empty()) {
            own_ = std::make_unique<StudioSandbox>();
            base_url_ = own_->base_url();
        }
    }
    const std::string& base_url() const { return base_url_; }
    // The program's browser settings, with this machine's Chrome, pointed
    // at the sandbox.
    BrowserSettings browser_settings() const {
        BrowserSettings settings;
        settings.platform_web_url = base_url_;
        settings.creator_center_host = "";
        return checked_browser_settings(settings);
    }

private:
    std::unique_ptr<StudioSandbox> own_;
    std::string base_url_;
};

// A fresh folder below `parent` for the bench's program folder, removed on
// every way out, after the browsers of the profiles kept in it (a worker
// that was not stopped in order may have left one running).
class BenchFolder {
public:
    BenchFolder(const std::filesystem::path& parent, const std::string& prefix) {
        std::string pattern = path_text(parent / (prefix + "-XXXXXX"));
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
        path_ = pattern;
    }
    ~BenchFolder() {
        for (const std::string& profile : profiles_) BrowserLauncher::_close_profile_chrome(profile);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void keep_profile(const std::string& profile_dir) { profiles_.push_back(profile_dir); }

private:
    std::filesystem::path path_;
    std::vector<std::string> profiles_;
};

}  // namespace orvane::testing
