#pragma once

#include <array>
#include <span>
#include <string_view>

namespace kelvane::backup {

// A control-plane collection that holds ciphertext envelopes, and its
// top-level fields that hold them, in the order they are tried.
struct CiphertextCollection {
  std::string_view name;
  std::span<const std::string_view> fields;
};

namespace detail {
inline constexpr std::array<std::string_view, 2> kKeysFields{"private_key_enc", "passphrase_enc"};
inline constexpr std::array<std::string_view, 1> kSecretsFields{"encrypted_value"};
inline constexpr std::array<std::string_view, 1> kAuthProvidersFields{"client_secret_enc"};
inline constexpr std::array<std::string_view, 2> kConsoleSessionsFields{"rdp_user_enc", "rdp_pass_enc"};
}  // namespace detail

// The one table of them, in the order the live probe visits them and the
// restore's key-mismatch warning names them.
inline constexpr std::array<CiphertextCollection, 4> kCiphertextCollections{{
    {"keys", detail::kKeysFields},
    {"secrets", detail::kSecretsFields},
    {"auth_providers", detail::kAuthProvidersFields},
    {"console_sessions", detail::kConsoleSessionsFields},
}};

}  // namespace kelvane::backup
