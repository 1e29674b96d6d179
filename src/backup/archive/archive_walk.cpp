/*
 * Positions a gzip reader and a tar reader at an entry of an archive and steps through the entries
 * from there. start() builds both readers, next() returns an entry and notes where it began, and
 * skipChecked() jumps over the current entry's data. Offsets the readers count from their own
 * start are turned into places in the whole file or tar stream by adding fileBase and base.
 */
#include "backup/archive/archive_walk.h"

#include <algorithm>

#include "backup/archive.h"

namespace kelvane::backup {

Status Walk::start(const OpenOptions& options, const EntryStart& from) {
  Result<std::unique_ptr<GzipReader>> started =
      GzipReader::start(last(), options.inflate, options.threads, from.member.offset);
  if (!started) return fail(started.error());
  gzip = std::move(*started);
  std::vector<std::uint8_t> scratch;
  // With a header at 1536 in a member starting at tar offset 1024, 512 bytes are read and dropped.
  for (std::uint64_t left = from.header - from.member.offset; left > 0;) {
    if (scratch.empty()) scratch.resize(kCopyChunk);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
    const Result<std::size_t> got = gzip->read(std::span(scratch).first(want));
    if (!got) return fail(got.error());
    if (*got == 0) return fail(Error(kErrArchiveChanged).detail("the archive ends before an entry it held"));
    left -= *got;
  }
  fileBase = from.member.at;
  base = from.header;
  tar.emplace(*gzip);
  return {};
}

Result<std::optional<TarEntry>> Walk::next() {
  // Must come before memberStart() and at(), which would otherwise describe the previous entry's
  // data.
  if (Status s = tar->skipToNext(); !s) return fail(s.error());
  GzipReader::MemberStart member = gzip->memberStart();
  member.at += fileBase;
  const EntryStart start{.member = member, .header = at()};
  Result<std::optional<TarEntry>> entry = tar->next();
  if (entry && *entry) {
    ++nextEntry;
    lastStart = start;
  }
  return entry;
}

Status Walk::skipChecked() {
  const Result<std::uint64_t> reached = gzip->skipTo(base + tar->nextEntryAt());
  if (!reached) return fail(reached.error());
  // A stream that ends inside the entry ends here; the other walk reports
  // how.
  base = *reached;
  // A new tar reader counts from zero again, so base moved first.
  tar.emplace(*gzip);
  return {};
}

}  // namespace kelvane::backup
