// SHA-256 of a stream of bytes, through OpenSSL's EVP interface (which picks
// the processor's SHA instructions where there are any).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace pst::check {

class Sha256 {
 public:
  // Throws std::runtime_error when OpenSSL cannot set the digest up, which
  // only a broken installation or exhausted memory makes happen.
  Sha256();

  void update(std::span<const std::uint8_t> bytes);
  // The digest as 64 lower-case hexadecimal digits, first byte first.
  [[nodiscard]] std::string hex_digest();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace pst::check
