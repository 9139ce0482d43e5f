#pragma once

#include <filesystem>

namespace orvane::testing {

// A throw-away certificate authority and a server certificate it signed for
// 127.0.0.1 and localhost, made with openssl the first time a test program
// asks and removed when it exits. Only the client that is handed `ca` trusts
// them; nothing is added to the machine's certificate store.
struct TestCertificates {
    std::filesystem::path ca;    // PEM of the authority
    std::filesystem::path cert;  // PEM of the server certificate
    std::filesystem::path key;   // its private key
};
const TestCertificates& test_certificates();

}  // namespace orvane::testing
