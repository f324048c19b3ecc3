// A self-signed certificate made when the fake starts, so no key material lives in the tree.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace quarn::fake {

struct TestCertificate {
  TestCertificate(const std::vector<std::string>& dns_names);
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;  // the certificate, to be trusted by the client
};

}  // namespace quarn::fake
