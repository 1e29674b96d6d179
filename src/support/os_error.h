#pragma once

#include <string_view>

#include "support/error.h"

namespace kelvane {

// "op path: reason" for a failed system call, the form file-system errors take
// in every message of the program.
Error osError(std::string_view op, std::string_view path, int errnum);

}  // namespace kelvane
