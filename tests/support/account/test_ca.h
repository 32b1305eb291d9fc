#pragma once
// A throw-away certificate authority and a server certificate it signed,
// made fresh at test time (no key is ever committed): ECDSA P-256, valid from
// an hour ago for a day, the server's for "localhost" and 127.0.0.1.

#include <filesystem>
#include <string>
#include <vector>

namespace kestavon::testsupport {

struct TlsIdentity {
    std::string cert_pem;  // the server's certificate
    std::string key_pem;   // its private key
};

struct TestCertificates {
    std::string ca_pem;  // the authority's certificate: the client's trust store
    TlsIdentity server;
};

// Throws std::runtime_error when GnuTLS fails.
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names = {"localhost"},
                                        const std::vector<std::string>& ipv4 = {"127.0.0.1"});

// Writes `pem` to `path` (created or replaced).
void write_pem(const std::filesystem::path& path, const std::string& pem);

}  // namespace kestavon::testsupport
