#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backup/archive/archive_walk.h"
#include "backup/archive/document_check.h"
#include "backup/archive/open_options.h"
#include "support/error/cancel.h"
#include "support/error/error.h"
#include "support/hash/background_sha256.h"
#include "support/io/readable_file.h"
#include "support/thread/worker_thread.h"

namespace kelvane::backup {

// Validating a member's documents costs about what hashing it does; the
// validators share the member's few buffers with its hasher, so more than
// this would find none to read.
inline constexpr unsigned kMaxValidators = 4;

// Reads the data of a collection entry to its end into `hasher`'s buffers,
// its documents checked as they pass on `documents`' validators; the bytes
// read.
Result<std::uint64_t> readCollectionData(TarReader& tar, const TarEntry& entry, BackgroundSha256& hasher,
                                         DocumentCheck& documents, const StopHook& stopRequested);

// What checking a collection entry's data found.
struct CollectionFindings {
  std::uint64_t bytes = 0;
  std::string sha256;
  Result<std::int64_t> documents = 0;  // or why the data does not split into valid documents
  DocumentSize largest;
};

// A large collection entry of an archive file checked on a walk of its own,
// started where the entry begins, while the checking pass skips the entry's
// blocks and reads on: the entry's SHA-256, which no two cores can share,
// then overlaps the rest of the archive instead of holding it up. The walk
// inflates every gzip member the entry's bytes lie in, so that the two
// walks together check each member of the file.
class SideCheck {
 public:
  // `file` stays open until `finish`.
  static Result<std::unique_ptr<SideCheck>> start(const ReadableFile& file, const OpenOptions& options,
                                                  const EntryStart& from, const TarEntry& entry);
  ~SideCheck();
  SideCheck(const SideCheck&) = delete;
  SideCheck& operator=(const SideCheck&) = delete;

  bool done() const { return done_.load(std::memory_order_acquire); }
  // Waits for the check to end: what it found, or why the entry could not
  // be read to its end (the archive's own fault, as the pass that reads it
  // in line would report it).
  Result<CollectionFindings> finish();

 private:
  SideCheck(const ReadableFile& file, const OpenOptions& options, const EntryStart& from, const TarEntry& entry)
      : file_(file), options_(options), from_(from), entry_(entry) {}
  Status run();

  const ReadableFile& file_;
  OpenOptions options_;
  EntryStart from_;
  TarEntry entry_;
  CollectionFindings findings_;
  std::atomic<bool> done_{false};
  WorkerThread thread_;
};

}  // namespace kelvane::backup
