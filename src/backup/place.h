#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive_name.h"
#include "support/error/cancel.h"
#include "support/error/error.h"
#include "support/io/byte_sink.h"
#include "support/io/readable_file.h"

// Where archives live: a directory today, a bucket of an object store next.
// Every command reaches its archives through a Place, so that a new kind of
// place is one more implementation and no command changes.
//
// The contract an implementation meets:
//
// - Names. A place holds archives under the names backup gives them
//   (backup/archive_name.h), side by side, with nothing in between (no
//   sub-folders); whatever else it holds is never listed, read or removed.
// - list. A snapshot of the archives named as backup names them, complete
//   ones apart from those still being written or left by a backup that died
//   (".partial", or an unfinished upload), each list newest first by the time
//   in the name, then by file name. An entry carries its file name, the name
//   parsed, its size in bytes, the time it was last written, and an identity
//   that tells this very archive from one put under its name later. It reads
//   no archive's contents.
// - open. Reads an archive the place holds, complete: from its start, and
//   from any offset ("at an offset": the bytes from that offset to the end,
//   in one stream, as a ranged read gives them), in as many streams at once
//   as the reader opens, each on a thread of its own. The bytes are those of
//   the archive when it was opened; one found changed part way is an error,
//   never a mix of two archives. kErrNoSuchArchive when the name is not held.
// - create. Exclusive: kErrArchiveExists when the name is held already, by a
//   complete archive or by one being written, and never a replacement. The
//   bytes go into a PendingArchive, which nobody can read or list under the
//   final name until publish.
// - publish ("publish only when complete"). In one step, every byte written
//   and nothing else appears under the name, and it is durable (it survives
//   a power cut or a lost connection) once publish returns; before that the
//   name shows nothing. If the name was taken meanwhile, kErrArchiveExists
//   and the other archive is left as it is. Any failure leaves nothing
//   under the name; a pending archive dropped unpublished leaves nothing
//   behind either, as far as the place can make sure of it.
// - remove. Only an archive that list returned, and only while it is still
//   that archive: kErrArchiveReplaced when another was put under its name
//   since (its identity differs), kErrNoSuchArchive when it is gone.
// - Errors carry the full text a user reads (naming the place and the
//   archive) and, where one of the sentinels below applies, wrap it; every
//   other failure is a plain error. No implementation prints.
namespace kelvane::backup {

// The location names no place that exists (a directory not there, a path
// that is no directory).
extern const Sentinel kErrNoSuchPlace;  // "no such place"
// create or publish found the name taken.
extern const Sentinel kErrArchiveExists;  // "archive already exists"
// open or remove found no archive under the name.
extern const Sentinel kErrNoSuchArchive;  // "no such archive"
// remove found another archive under the name than the one listed.
extern const Sentinel kErrArchiveReplaced;  // "archive replaced since it was listed"

// An archive of a place, complete or not, as its listing shows it.
struct ArchiveFile {
  std::string fileName;
  ArchiveName name;  // of the finished archive, for a ".partial" too
  std::int64_t bytes = 0;
  std::chrono::sys_seconds modified;
  // Tells this archive from one put under its name later (a file's device
  // and inode, an object's ETag); compared by remove, opaque elsewhere.
  std::string identity;
};

// What a place holds of backup's archives, each list newest first by the
// time in the name (then by file name), the database breaking no ties.
struct ArchiveListing {
  std::vector<ArchiveFile> archives;
  std::vector<ArchiveFile> partials;  // being written, or left by a backup that died
};

// Puts both lists of a listing in the order above, for an implementation.
void sortNewestFirst(ArchiveListing& listing);

// kErrArchiveExists as every place words it, for the archive `shown` (its
// path or address): a backup of the same second is refused, never replaces.
Error archiveExistsError(std::string_view shown);

// An archive being written, under no name anyone can read yet. Destroying
// one that was not published discards it.
class PendingArchive {
 public:
  virtual ~PendingArchive() = default;
  // The stream the archive is written into.
  virtual ByteSink& out() = 0;
  // Makes what was written the archive under its name, whole, durably.
  virtual Status publish() = 0;
  // Drops what was written; never fails, and does nothing after publish.
  virtual void discard() = 0;
  // A local file holding what was written, which an interrupt that cannot
  // wait for discard must remove; empty when there is none.
  virtual std::filesystem::path scratchPath() const = 0;
};

class Place {
 public:
  virtual ~Place() = default;
  // How messages name the place: a directory's path as given.
  virtual const std::string& label() const = 0;
  // How messages name an archive of the place, control characters escaped.
  virtual std::string pathOf(std::string_view fileName) const = 0;
  // The archives, of `database` alone when one is named.
  virtual Result<ArchiveListing> list(std::string_view database = {}) const = 0;
  virtual Result<std::unique_ptr<ReadableFile>> open(std::string_view fileName) const = 0;
  virtual Result<std::unique_ptr<PendingArchive>> create(std::string_view fileName) = 0;
  virtual Status remove(const ArchiveFile& file) const = 0;
  // A local directory with room for what a backup into this place sets aside
  // while it writes; empty for the system's temporary directory.
  virtual std::filesystem::path spillDirectory() const = 0;
};

// What a place that talks to a service over the network is given by the
// command: when to stop waiting, and where to say that a request is being
// tried again (from any thread).
struct PlaceOptions {
  StopHook stopRequested{};
  std::function<void(std::string_view warning)> onWarning{};
};

}  // namespace kelvane::backup
