#pragma once

#include <span>
#include <string_view>

namespace kelvane::backup {

// The top-level fields of a control-plane collection that hold ciphertext
// envelopes, in the order they are tried; none for any other collection.
std::span<const std::string_view> encryptedFields(std::string_view collection);

}  // namespace kelvane::backup
