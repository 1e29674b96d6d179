#pragma once

#include <array>
#include <string_view>

namespace kelvane::backup {

// The control plane's collections that hold ciphertext, in the order the live
// probe visits them and the restore's key-mismatch warning names them.
inline constexpr std::array<std::string_view, 4> CiphertextCollections{"keys", "secrets", "auth_providers",
                                                                       "console_sessions"};

}  // namespace kelvane::backup
