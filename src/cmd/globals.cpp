#include <cstdlib>

#include "cmd/command.h"
#include "support/trim.h"
#include "support/uri.h"

namespace kelvane::cmd {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A flag given on the command line wins even when its value is empty.
std::string flagOrEnvironment(const CLI::Option* option, const std::string& value, const char* variable) {
  if (option != nullptr && option->count() > 0) return value;
  return environment(variable);
}

}  // namespace

Result<GlobalOptions> resolveGlobals(const GlobalFlags& flags) {
  GlobalOptions opts;
  opts.mongoUri = flagOrEnvironment(flags.mongoUriOption, flags.mongoUri, "MONGO_URI");
  if (opts.mongoUri.empty()) return fail("no MongoDB URI: pass --mongo-uri or set MONGO_URI");
  opts.database = flagOrEnvironment(flags.dbOption, flags.db, "MONGO_DB");
  if (opts.database.empty()) opts.database = databaseFromUri(opts.mongoUri);
  if (opts.database.empty()) {
    return fail("no database name: pass --db, set MONGO_DB, or put one in the URI path");
  }
  opts.keyHex = keyFromEnv();
  return opts;
}

std::string keyFromEnv() { return std::string(trimSpace(environment("KEY_ENCRYPTION_KEY"))); }

std::string databaseFromUri(std::string_view uri) {
  const auto parsed = parseUri(uri);
  if (!parsed) return {};
  std::string_view path = parsed->path;
  const std::size_t first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  path.remove_prefix(first);
  path.remove_suffix(path.size() - 1 - path.find_last_not_of('/'));
  return std::string(path);
}

}  // namespace kelvane::cmd
