#pragma once

#include <string_view>

#include "support/error/error.h"

namespace kelvane {

// "op path: reason" for a failed system call, the form file-system errors take
// in every message of the program.
Error osError(std::string_view op, std::string_view path, int errnum);

// "path: reason", for a message whose context already names the operation
// ("open archive: /x: No such file or directory").
Error pathError(std::string_view path, int errnum);

}  // namespace kelvane
