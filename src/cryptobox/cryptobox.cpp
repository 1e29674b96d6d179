/*
 * Decrypts a hex-encoded envelope with AES-256-GCM through OpenSSL. The decoded bytes are the
 * nonce, then the ciphertext, then the tag. A context is keyed first, so a key of the wrong size
 * is reported before the envelope is looked at; the plaintext is returned only once the tag has
 * verified.
 */
#include "cryptobox/cryptobox.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

#include "support/text/hex.h"

namespace kelvane::cryptobox {
namespace {

constexpr std::size_t kKeySize = 32;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// An AES-256-GCM cipher keyed for decryption, built afresh for every call.
Result<CipherContext> gcmFor(std::span<const std::uint8_t> key) {
  if (key.size() != kKeySize) {
    return fail(fmt::format("key must be {} bytes, got {}", kKeySize, key.size()));
  }
  CipherContext ctx(EVP_CIPHER_CTX_new());
  // The nonce length is set before any nonce is given. The key goes in alone here, and open
  // supplies the nonce later.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr) != 1) {
    return fail("cipher setup failed");
  }
  return ctx;
}

}  // namespace

Result<std::string> open(std::span<const std::uint8_t> key, std::string_view envelope) {
  Result<CipherContext> ctx = gcmFor(key);
  if (!ctx) return fail(ctx.error());

  const std::optional<Bytes> sealed = hexDecode(envelope);
  if (!sealed) return fail("invalid ciphertext encoding");
  if (sealed->size() < kNonceSize) return fail("ciphertext too short");
  // Without this check the ciphertext length below would wrap around. An envelope of exactly nonce
  // plus tag passes and holds an empty plaintext.
  if (sealed->size() < kNonceSize + kTagSize) return fail("decryption failed");

  const std::span<const std::uint8_t> nonce(sealed->data(), kNonceSize);
  const std::span<const std::uint8_t> ciphertext(sealed->data() + kNonceSize, sealed->size() - kNonceSize - kTagSize);
  std::uint8_t tag[kTagSize];
  std::copy(sealed->end() - kTagSize, sealed->end(), tag);

  std::string plaintext(ciphertext.size(), '\0');
  int written = 0;
  int finalWritten = 0;
  // The steps run in order and stop at the first failure. The tag must be set before the final
  // call, which compares it; until that returns 1, the buffer holds unauthenticated bytes. A wrong
  // key and altered data give the same error.
  const bool opened =
      EVP_DecryptInit_ex(ctx->get(), nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx->get(), reinterpret_cast<unsigned char*>(plaintext.data()), &written, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx->get(), reinterpret_cast<unsigned char*>(plaintext.data()) + written, &finalWritten) == 1;
  if (!opened) return fail("decryption failed");
  plaintext.resize(static_cast<std::size_t>(written + finalWritten));
  return plaintext;
}

}  // namespace kelvane::cryptobox
