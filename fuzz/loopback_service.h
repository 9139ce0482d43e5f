#pragma once
// One HTTPS service on 127.0.0.1 for the fuzz targets of the program's
// service clients: every request gets the reply set last, so each input is
// one reply as a hostile or broken service could send it. The certificates
// are made once per process by openssl with a throw-away authority that only
// the clients under test are told to trust.
#include "fuzz/fuzz_folder.h"

#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvane::fuzzing {

class LoopbackService {
public:
    static LoopbackService& instance() {
        static LoopbackService service;
        return service;
    }

    void set_reply(std::string body, int status = 200) {
        std::lock_guard<std::mutex> lock(mutex_);
        body_ = std::move(body);
        status_ = status;
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& ca_file() const { return ca_; }

private:
    LoopbackService() {
        const std::filesystem::path dir = work_folder("service");
        const std::string d = dir.string();
        auto run = [](const std::string& command) {
            if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) std::abort();
        };
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/ca.key -out " +
            d + "/ca.pem -days 2 -subj /CN=FuzzCA");
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/srv.key -out " + d +
            "/srv.csr -subj /CN=127.0.0.1");
        write_file(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        run("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
            d + "/srv.pem -days 2 -extfile " + d + "/ext.cnf");
        ca_ = dir / "ca.pem";
        server_ = std::make_unique<httplib::SSLServer>((dir / "srv.pem").c_str(), (dir / "srv.key").c_str());
        auto answer = [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(mutex_);
            response.status = status_;
            response.set_content(body_, "application/json");
        };
        server_->Get(".*", answer);
        server_->Post(".*", answer);
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        thread_.detach();
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::filesystem::path ca_;
    int port_ = 0;
    std::mutex mutex_;
    std::string body_;
    int status_ = 200;
};

}  // namespace orvane::fuzzing
