/*
 * Feeds bytes to an OpenSSL digest context held behind a pointer, which keeps OpenSSL out of the
 * header.
 */
#include "support/hash/sha256.h"

#include <openssl/evp.h>

#include "support/text/hex.h"

namespace kelvane {

struct Sha256::State {
  State() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  EVP_MD_CTX* ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// Defaulted here because unique_ptr can delete State only where it is complete.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
// A moved-from object holds no state, so it may only be assigned to or destroyed.
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

Sha256Digest Sha256::digest() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // Finalises the context; hashing again needs a fresh Sha256 assigned.
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &length);
  return digest;
}

std::string Sha256::hexDigest() { return hexEncode(digest()); }

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hexDigest();
}

}  // namespace kelvane
