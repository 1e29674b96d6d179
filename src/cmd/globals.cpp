#include <cstdlib>

#include "cli/command.h"
#include "cmd/commands.h"
#include "mongo/handles.h"
#include "support/text/trim.h"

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

Result<GlobalOptions> resolveGlobals(const cli::GlobalFlags& flags) {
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

// The name the client library itself reads from the string, so that the
// database named is the one the connection authenticates against. A string the
// library refuses names none (connect would refuse it as well).
std::string databaseFromUri(std::string_view uri) {
  if (uri.find('\0') != std::string_view::npos) return {};
  bson_error_t error{};
  const mongo::UriPtr parsed(mongoc_uri_new_with_error(std::string(uri).c_str(), &error));
  if (!parsed) return {};
  const char* database = mongoc_uri_get_database(parsed.get());
  return database == nullptr ? std::string() : std::string(database);
}

}  // namespace kelvane::cmd
