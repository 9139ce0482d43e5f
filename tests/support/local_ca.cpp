#include "support/local_ca.h"

#include "support/test_support.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::testing {

namespace {

struct Made {
    TempDir dir;
    LocalCertificates files;
    Made() {
        auto run = [](const std::vector<std::string>& argv) {
            CommandResult r = run_command(argv, 60);
            if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.output);
        };
        const std::string d = dir.path().string();
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
             d + "/ca.pem", "-days", "2", "-subj", "/CN=Local Test CA"});
        run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/srv.key", "-out", d + "/srv.csr",
             "-subj", "/CN=127.0.0.1"});
        write_text(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        run({"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile", d + "/ext.cnf"});
        files = {dir / "ca.pem", dir / "srv.pem", dir / "srv.key"};
    }
};

}  // namespace

const LocalCertificates& local_certificates() {
    static Made made;
    return made.files;
}

}  // namespace orvane::testing
