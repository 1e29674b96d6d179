/*
 * Describes one file of an archive directory as a JSON row, with ages in whole seconds measured
 * against the `now` the caller passes in.
 */
#include "cmd/report/archive_file_report.h"

#include "support/text/rfc3339.h"

namespace kelvane::cmd {

std::string utcRfc3339(std::chrono::sys_seconds moment) {
  // Any moment a file name or a file's modification time holds formats.
  const Result<std::string> text = formatRfc3339(Timestamp{.seconds = moment.time_since_epoch().count()});
  return text ? *text : std::string();
}

Json archiveFileJson(const backup::ArchiveFile& file, std::chrono::sys_seconds now, bool partial) {
  Json out = Json::object();
  out["file"] = file.fileName;
  out["database"] = file.name.database;
  out["time"] = utcRfc3339(file.name.time);
  out["age_seconds"] = (now - file.name.time).count();
  out["bytes"] = file.bytes;
  // Age counts from the time in the file name, idle time from the last write. Neither is clamped,
  // so a moment later than `now` gives a negative number.
  if (partial) {
    out["modified_at"] = utcRfc3339(file.modified);
    out["idle_seconds"] = (now - file.modified).count();
  }
  return out;
}

}  // namespace kelvane::cmd
