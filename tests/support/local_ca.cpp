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
        // Elliptic-curve keys: made in milliseconds where RSA keys take most of
        // a second, and many test programs run each test as a process of its
        // own that makes the authority again.
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Local Test CA"});
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             d + "/srv.key", "-out", d + "/srv.csr", "-subj", "/CN=127.0.0.1"});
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
