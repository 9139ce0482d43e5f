#pragma once

#include <filesystem>

namespace orvane::testing {

// A throw-away certificate authority and a server certificate it signed for
// 127.0.0.1 and localhost, made with the OpenSSL library once per test program in a
// temporary folder. Only a client told to trust `ca` trusts it; nothing is
// added to the machine's trust store.
struct LocalCertificates {
    std::filesystem::path ca;    // PEM of the authority, for the client
    std::filesystem::path cert;  // PEM of the server certificate
    std::filesystem::path key;   // its private key
};
const LocalCertificates& local_certificates();

}  // namespace orvane::testing
