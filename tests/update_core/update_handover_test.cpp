// The whole road of an update: a feed on a local HTTPS host, the check, the
// download into the installation's cache, and the hand-over to the real
// updater program, which waits for a real parent process, installs the
// package and starts the new main program.

#include "update_core/update_client.h"
#include "update_core/update_helper.h"

#include "common/app_info.h"
#include "platform/process.h"
#include "support/local_ca.h"
#include "support/test_support.h"
#include "updater/package_fixture.h"
#include "updater/xvfb_display.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using namespace orvane;
namespace ot = orvane::testing;
namespace ut = updater_testing;
namespace fs = std::filesystem;

TEST(UpdateHandOver, DownloadedPackageIsInstalledByTheUpdaterAfterTheParentExits) {
    ut::XvfbDisplay display;
    REQUIRE_DISPLAY(display);
    ot::TempDir dir;
    const fs::path install = dir / "install";
    ut::make_installation(install);
    fs::create_directories(install / "assets");
    // The updater is copied to the place where update_helper_launch looks for it; without it the
    // launch would be refused.
    fs::copy_file(ORVANE_UPDATER_EXECUTABLE, runtime_updater_file(install));

    // The package: a new main program that leaves a mark when it starts.
    const std::string program = "#!/bin/sh\necho started > \"$(dirname \"$0\")/started.txt\"\n";
    // The archive member sits under files/, while the manifest below names the same file relative
    // to the installation, without that prefix.
    ut::Member member;
    member.name = "files/zezirod.exe";
    member.text = program;
    member.executable = true;
    const fs::path package_source = dir / "package.zip";
    ut::build_package(package_source, {member},
                      {{"format", "orvane-delta-v1"},
                       {"baseVersionCode", APP_VERSION_CODE},
                       {"files", {{{"path", "zezirod.exe"}, {"sha256", ut::sha256_text(program)}}}},
                       {"launchPath", "zezirod.exe"}});
    const std::string package_bytes = ut::get(package_source);

    // Served with a certificate of the throw-away authority, trusted by this client only.
    const ot::LocalCertificates& certificates = ot::local_certificates();
    httplib::SSLServer server(certificates.cert.c_str(), certificates.key.c_str());
    // The handler reads this text at request time, by reference. It can be filled only after
    // binding, because the package address inside it needs the port.
    std::string feed;
    server.Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) { res.set_content(feed, "application/json"); });
    server.Get("/delta.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(package_bytes, "application/zip");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    feed = dump_pretty(Json{{"format", "orvane-update-feed-v1"},
                            {"product", "velmora-publisher"},
                            {"latest", {{"versionCode", APP_VERSION_CODE + 1}, {"version", "V1.0.6"}}},
                            {"deltas",
                             {{std::to_string(APP_VERSION_CODE),
                               {{"targetVersionCode", APP_VERSION_CODE + 1},
                                {"url", base + "/delta.zip"},
                                {"sha256", ut::sha256_text(package_bytes)}}}}}});

    // The settings must be on disk before the client is constructed, otherwise it would create the
    // file with its defaults and ask the public feed.
    ot::write_text(update_config_file(install),
                   dump_pretty(Json{{"feed_url", base + "/latest.json"}, {"allowed_hosts", {"127.0.0.1"}}}));
    IncrementalUpdateClient client(update_config_file(install), APP_VERSION, APP_VERSION_CODE);
    client.set_trusted_ca_file(certificates.ca);
    auto release = client.check();
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, "V1.0.6");
    fs::path package = client.download(*release, update_cache_dir(install));
    // Stopping makes the listening call return, so the join can finish. The package is already in
    // the cache, and the serving thread is gone before the fork below.
    server.stop();
    serving.join();

    // The main program: it stays up a little after the hand-over.
    pid_t main_program = ::fork();
    // The child only has to exist for 1.5 s. It leaves through _exit, so it runs none of the test
    // program's exit handlers and does not flush its copied output buffers.
    if (main_program == 0) {
        ::usleep(1500 * 1000);
        ::_exit(0);
    }
    UpdateHelperLaunch launch = update_helper_launch(install, package, main_program, APP_VERSION_CODE);
    ::setenv("DISPLAY", display.name().c_str(), 1);
    start_detached_process(launch.argv());

    // At 800 ms the parent is still within its 1500 ms, so the old program must be untouched. The
    // waitpid that follows also reaps the child: until then an exited child keeps its process id
    // as a zombie and can still look alive to the updater.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(ut::get(install / "zezirod.exe"), "#!/bin/sh\necho old\n") << "nothing changes while the parent runs";
    ::waitpid(main_program, nullptr, 0);

    // The updater is detached, so there is no exit status to wait for. Its result is seen through
    // started.txt, which the new program writes beside itself, so the mark proves both
    // installation and start. The wait is polled and ends after 30 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(install / "started.txt") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(fs::exists(install / "started.txt")) << ut::get(install / "assets/update_error.txt");
    EXPECT_EQ(ut::get(install / "zezirod.exe"), program);
    EXPECT_FALSE(fs::exists(update_cache_dir(install))) << "the updater's clean-up removed the cache";
    EXPECT_FALSE(fs::exists(install / "assets/update_backup"));
    // The package does not list this file, so the user's settings must come through the update
    // unchanged.
    EXPECT_EQ(ut::get(install / "assets/config.json"), "{\"accounts\": []}\n");
}
