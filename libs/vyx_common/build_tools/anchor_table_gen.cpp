// Build step: writes the built-in trust anchors as a C++ table, one DER
// certificate per entry, from the packaged web-PKI bundle (every *.crt file
// of a directory, in name order). Usage: anchor_table_gen DIR OUT.cpp
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BUNDLE_DIR OUT.cpp\n", argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(argv[1]))
    if (e.path().extension() == ".crt") files.push_back(e.path());
  std::sort(files.begin(), files.end());

  std::vector<std::vector<unsigned char>> certs;
  for (auto& f : files) {
    FILE* in = std::fopen(f.c_str(), "r");
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 1;
    }
    while (X509* x = PEM_read_X509(in, nullptr, nullptr, nullptr)) {
      unsigned char* der = nullptr;
      int n = i2d_X509(x, &der);
      if (n > 0) certs.emplace_back(der, der + n);
      OPENSSL_free(der);
      X509_free(x);
    }
    std::fclose(in);
  }
  if (certs.empty()) {
    std::fprintf(stderr, "no certificates in %s\n", argv[1]);
    return 1;
  }

  std::ofstream out(argv[2], std::ios::trunc);
  out << "// Generated at build time from " << argv[1] << "; do not edit.\n"
      << "#include \"vyx_common/tls_config.hpp\"\n\nnamespace vyx_common {\nnamespace {\n";
  for (size_t i = 0; i < certs.size(); ++i) {
    out << "const unsigned char kAnchor" << i << "[] = {";
    for (size_t j = 0; j < certs[i].size(); ++j) out << (j == 0 ? "\n" : j % 24 ? "," : ",\n") << int(certs[i][j]);
    out << "};\n";
  }
  out << "const TrustAnchor kAnchors[] = {\n";
  for (size_t i = 0; i < certs.size(); ++i) out << "  {{kAnchor" << i << ", sizeof kAnchor" << i << "}},\n";
  out << "};\n}  // namespace\n\nstd::span<const TrustAnchor> builtin_trust_anchors() { return kAnchors; }\n\n"
      << "}  // namespace vyx_common\n";
  return out ? 0 : 1;
}
