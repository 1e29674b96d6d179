/*
 * Looks up, by collection name, the fields that hold ciphertext, in a table fixed at compile time.
 */
#include "backup/verify/encrypted_fields.h"

#include <array>

namespace kelvane::backup {
namespace {

constexpr std::array<std::string_view, 2> kKeysFields{"private_key_enc", "passphrase_enc"};
constexpr std::array<std::string_view, 1> kSecretsFields{"encrypted_value"};
constexpr std::array<std::string_view, 1> kAuthProvidersFields{"client_secret_enc"};
constexpr std::array<std::string_view, 2> kConsoleSessionsFields{"rdp_user_enc", "rdp_pass_enc"};

struct Row {
  std::string_view collection;
  std::span<const std::string_view> fields;
};

// The rows only point at the arrays above, which live as long as the program, so a returned span
// never dangles. A collection without a row gets an empty span.
constexpr std::array<Row, 4> kRows{{
    {"keys", kKeysFields},
    {"secrets", kSecretsFields},
    {"auth_providers", kAuthProvidersFields},
    {"console_sessions", kConsoleSessionsFields},
}};

}  // namespace

std::span<const std::string_view> encryptedFields(std::string_view collection) {
  for (const Row& row : kRows) {
    if (row.collection == collection) return row.fields;
  }
  return {};
}

}  // namespace kelvane::backup
