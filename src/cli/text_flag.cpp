/*
 * Binds a flag directly to `into`, which must outlive the parse, and shows the placeholder as its
 * type.
 */
#include "cli/text_flag.h"

namespace kelvane::cli {

CLI::Option* addTextFlag(CLI::App& app, const std::string& name, const std::string& placeholder, std::string& into,
                         const std::string& help) {
  return app.add_option(name, into, help)->type_name(placeholder);
}

}  // namespace kelvane::cli
