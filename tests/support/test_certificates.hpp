// Certificates made at test time with OpenSSL: a throw-away authority and a server certificate
// it signed, so that TLS tests need no files from elsewhere.
#pragma once

#include <string>
#include <vector>

namespace quorvex::testing {

struct TestCertificate {
  std::string CertPEM;
  std::string KeyPEM;
};

struct TestPKI {
  TestCertificate CA;      // self-signed authority
  TestCertificate Server;  // signed by CA, valid for the given names and addresses
};

// A fresh P-256 authority and a server certificate with the DNS names and IP addresses given as
// subject alternative names. Throws std::runtime_error when OpenSSL fails.
TestPKI MakeTestPKI(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips);

// Writes `text` to a new file in a fresh temporary directory and returns its path.
std::string WriteTempFile(const std::string& name, const std::string& text);

}  // namespace quorvex::testing
