#pragma once

#include <string>
#include <string_view>

namespace kelvane::mongo {

// The server a connection string points at, as a person tells clusters
// apart: its hosts (or its SRV name), and its replica set when it names one.
// Never a credential. Empty for a string the library refuses.
std::string serverLabel(std::string_view uri);

}  // namespace kelvane::mongo
