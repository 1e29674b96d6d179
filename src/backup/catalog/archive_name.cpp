#include "backup/archive_name.h"

#include <fmt/format.h>

#include "support/text/utc_text.h"

namespace kelvane::backup {
namespace {

constexpr std::string_view kPrefix = "kelvane-backup-";
constexpr std::string_view kSuffix = ".tar.gz";
constexpr std::size_t kTimeSize = std::string_view("20060102T150405Z").size();

}  // namespace

std::string archiveName(std::string_view database, std::chrono::system_clock::time_point t) {
  return fmt::format("{}{}-{}{}", kPrefix, database, compactUtcText(std::chrono::floor<std::chrono::seconds>(t)),
                     kSuffix);
}

// The time has a fixed width at the end, so a database name holding "-" or
// digits cannot shift it.
std::optional<ArchiveName> parseArchiveName(std::string_view fileName) {
  if (!fileName.starts_with(kPrefix) || !fileName.ends_with(kSuffix)) return std::nullopt;
  std::string_view middle = fileName.substr(kPrefix.size(), fileName.size() - kPrefix.size() - kSuffix.size());
  if (middle.size() < kTimeSize + 2 || middle[middle.size() - kTimeSize - 1] != '-') {
    return std::nullopt;
  }
  const std::optional<std::chrono::sys_seconds> time = parseCompactUtcText(middle.substr(middle.size() - kTimeSize));
  const std::string_view database = middle.substr(0, middle.size() - kTimeSize - 1);
  // backup refuses such database names, so no archive of its own carries one.
  if (!time || database.find('/') != std::string_view::npos) return std::nullopt;
  return ArchiveName{std::string(database), *time};
}

}  // namespace kelvane::backup
