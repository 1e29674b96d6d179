#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ostream>

#include "backup/fingerprint.h"
#include "cli/command.h"
#include "cmd/commands.h"
#include "console/interrupt.h"
#include "console/terminal.h"
#include "mongo/connect.h"
#include "mongo/handles.h"
#include "support/error/os_error.h"
#include "support/io/unique_fd.h"
#include "support/text/quote.h"
#include "support/text/trim.h"

namespace kelvane::cmd {
namespace {

// A key is 64 characters; anything this long is not a key file at all, and
// reading it whole (a device, a log named by mistake) is not worth the wait.
constexpr std::size_t kKeyFileLimit = 64 * 1024;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A flag given on the command line wins even when its value is empty.
std::string flagOrEnvironment(const CLI::Option* option, const std::string& value, const char* variable) {
  if (option != nullptr && option->count() > 0) return value;
  return environment(variable);
}

std::string_view fileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

Result<KeyText> keyFromFile(const std::string& path) {
  const std::string what = fmt::format("read KEY_ENCRYPTION_KEY_FILE {}", quote(path));
  // Without blocking, so that a FIFO with no writer cannot hold the open (a
  // backup from cron would wait for ever); a key is a regular file's, which
  // a read then never waits for either.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return fail(pathError(what, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(pathError(what, errno));
  if (!S_ISREG(info.st_mode)) {
    return fail(fmt::format("{}: it is {}, not a regular file; name the file that holds the key", what,
                            fileKind(info.st_mode)));
  }
  std::string text;
  char buffer[4096];
  while (text.size() <= kKeyFileLimit) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(pathError(what, errno));
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (text.size() > kKeyFileLimit) return fail(what + ": larger than any key file, so not one");
  KeyText key{.hex = std::string(trimSpace(text)), .warning = {}};
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    key.warning = fmt::format(
        "KEY_ENCRYPTION_KEY_FILE {} is readable by {}; make it readable by its owner alone "
        "(chmod 600)",
        quote(path), (info.st_mode & S_IROTH) != 0 ? "every user" : "its group");
  }
  return key;
}

}  // namespace

Result<std::string> resolveMongoUri(const cli::GlobalFlags& flags) {
  std::string uri = flagOrEnvironment(flags.mongoUriOption, flags.mongoUri, "MONGO_URI");
  if (uri.empty()) return fail("no MongoDB URI: pass --mongo-uri or set MONGO_URI");
  // Before the database name: a string the library refuses names no database
  // either, and "no database name" would send the reader to the wrong fix.
  if (Status usable = mongo::checkConnectionString(uri); !usable) return fail(usable.error());
  return uri;
}

Result<GlobalOptions> resolveGlobals(const cli::GlobalFlags& flags, std::string_view fallbackDatabase) {
  GlobalOptions opts;
  Result<std::string> uri = resolveMongoUri(flags);
  if (!uri) return fail(uri.error());
  opts.mongoUri = std::move(*uri);
  opts.database = flagOrEnvironment(flags.dbOption, flags.db, "MONGO_DB");
  if (opts.database.empty()) opts.database = databaseFromUri(opts.mongoUri);
  if (opts.database.empty() && !fallbackDatabase.empty()) {
    opts.database = fallbackDatabase;
    opts.databaseFromFallback = true;
  }
  if (opts.database.empty()) {
    return fail("no database name: pass --db, set MONGO_DB, or put one in the URI path");
  }
  Result<KeyText> key = usableKeyFromEnv();
  if (!key) return fail(key.error());
  opts.keyHex = std::move(key->hex);
  opts.keyWarning = std::move(key->warning);
  return opts;
}

Result<KeyText> keyFromEnv() {
  std::string hex(trimSpace(environment("KEY_ENCRYPTION_KEY")));
  const std::string file = environment("KEY_ENCRYPTION_KEY_FILE");
  if (file.empty()) return KeyText{.hex = std::move(hex), .warning = {}};
  // Which of the two was meant cannot be told, and a guess could back up
  // under the wrong key.
  if (!hex.empty()) {
    return fail("KEY_ENCRYPTION_KEY and KEY_ENCRYPTION_KEY_FILE are both set; set only one of them");
  }
  return keyFromFile(file);
}

Result<KeyText> usableKeyFromEnv() {
  Result<KeyText> key = keyFromEnv();
  if (!key || key->hex.empty()) return key;
  if (const Result<std::string> fingerprint = backup::fingerprintHex(key->hex); !fingerprint) {
    const std::string file = environment("KEY_ENCRYPTION_KEY_FILE");
    if (file.empty()) return fail(fingerprint.error());
    return fail(fingerprint.error().context(fmt::format("KEY_ENCRYPTION_KEY_FILE {}", quote(file))));
  }
  return key;
}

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

Result<std::vector<std::string>> databasesFilter(const cli::GlobalFlags& flags, const std::vector<std::string>& own) {
  const bool before = flags.dbOption != nullptr && flags.dbOption->count() > 0;
  if (!before) return own;
  if (!own.empty() && own != std::vector<std::string>{flags.db}) {
    std::string after;
    for (const std::string& name : own) after += (after.empty() ? "" : ",") + name;
    return fail(
        fmt::format("--db names {} before the command and {} after it; give it once", quote(flags.db), quote(after)));
  }
  return std::vector<std::string>{flags.db};
}

Result<std::string> databaseFilter(const cli::GlobalFlags& flags, const std::string& own) {
  Result<std::vector<std::string>> names =
      databasesFilter(flags, own.empty() ? std::vector<std::string>{} : std::vector<std::string>{own});
  if (!names) return fail(names.error());
  return names->empty() ? std::string() : names->front();
}

mongo::ConnectWatch connectWatch(const cli::CommandEnv& env, bool quiet) {
  mongo::ConnectWatch watch{.stop = console::stopRequested, .onSlow = {}};
  if (quiet || !console::isTerminal(STDERR_FILENO)) return watch;
  watch.onSlow = [&err = env.console.err](std::chrono::seconds wait) {
    err << fmt::format("note: MongoDB is not answering yet; waiting up to {}s for it (Ctrl-C stops)\n", wait.count())
        << std::flush;
  };
  return watch;
}

}  // namespace kelvane::cmd
