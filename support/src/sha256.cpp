#include "support/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "support/ascii.h"

namespace support {

void Sha256::Free::operator()(evp_md_ctx_st* context) const noexcept { EVP_MD_CTX_free(context); }

namespace {

// The provider's implementation, looked up once: given EVP_sha256(), every
// start would look it up again under OpenSSL's lock, which costs more than
// hashing the few dozen bytes most digests here are of.
const EVP_MD* sha256_md() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), sha256_md(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available from OpenSSL");
}

void Sha256::update(const void* data, std::size_t size) {
  if (size != 0 && EVP_DigestUpdate(context_.get(), data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}
void Sha256::update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size())
    throw std::runtime_error("SHA-256 digest failed");
  return digest;
}

std::string Sha256::hex_digest() {
  const Digest digest = finish();
  return to_hex(digest);
}

Sha256::Digest Sha256::of(std::span<const std::uint8_t> bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

}  // namespace support
