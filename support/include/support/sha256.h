// SHA-256 of a stream of bytes, through OpenSSL's EVP interface (which picks
// the processor's SHA instructions where there are any). The context is
// owned and checked here, so no caller hashes through a null context.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace support {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  // Throws std::runtime_error when OpenSSL cannot set the digest up, which
  // only a broken installation or exhausted memory makes happen.
  Sha256();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // The digest of all fed so far; the hasher is spent after it.
  [[nodiscard]] Digest finish();
  // The same as 64 lower-case hexadecimal digits, first byte first.
  [[nodiscard]] std::string hex_digest();

  [[nodiscard]] static Digest of(std::span<const std::uint8_t> bytes);

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

}  // namespace support
