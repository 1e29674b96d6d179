/*
 * Writes a backup archive as tar members, compressed by a gzip writer on their way to the caller's
 * sink. Each member's header, size included, goes out before its data, so the size must be known
 * up front. close() comes last: it adds the manifest, then ends the tar stream and the gzip
 * stream.
 */
#include "backup/archive_writer.h"

#include <fmt/format.h>

#include <chrono>

#include "backup/archive/gzip/gzip_layout.h"
#include "backup/archive/gzip/gzip_writer.h"
#include "backup/archive/member_formats/member_name.h"
#include "backup/archive/spilling_buffer.h"
#include "backup/archive/tar/tar_writer.h"

namespace kelvane::backup {

// The tar writer is built on gz, so gz must be declared first: members are constructed in
// declaration order and destroyed in reverse.
struct ArchiveWriter::State {
  State(ByteSink& out, unsigned threads, GzipLayout layout, int level) : gz(out, threads, layout, level), tar(gz) {}
  GzipWriter gz;
  TarWriter tar;
};

// Keeps the level limits callers see equal to the gzip writer's; changing one side alone stops the
// build.
static_assert(kMinLevel == GzipWriter::kMinLevel && kMaxLevel == GzipWriter::kMaxLevel &&
              kDefaultLevel == GzipWriter::kDefaultLevel);

ArchiveWriter::ArchiveWriter(ByteSink& out, unsigned threads, bool singleStream, int level)
    : state_(std::make_unique<State>(out, threads, singleStream ? GzipLayout::kSingleStream : defaultLayout(threads),
                                     level)) {}
ArchiveWriter::~ArchiveWriter() = default;

Status ArchiveWriter::writeHeader(std::string_view path, std::uint64_t size) {
  // Read anew for each header, so members of one archive can carry different times.
  const auto now = std::chrono::system_clock::now();
  if (Status s = state_->tar.writeHeader(path, size, now); !s) {
    return fail(s.error().context(fmt::format("write header {}", path)));
  }
  return {};
}

Status ArchiveWriter::writeMember(std::string_view path, std::span<const std::uint8_t> bytes) {
  // The error already names the path, so it passes on without more context.
  if (Status s = writeHeader(path, bytes.size()); !s) return s;
  if (Status s = state_->tar.writeData(bytes); !s) return fail(s.error().context(fmt::format("write {}", path)));
  return {};
}

Result<CollectionEntry> ArchiveWriter::writeCollection(std::string_view name, SpillingBuffer& documents) {
  // Count, size and hash are taken from the buffer before the copy, and returned only if the copy
  // succeeds.
  CollectionEntry entry{std::string(name), documents.count(), static_cast<std::int64_t>(documents.size()),
                        documents.sha256Hex()};
  const std::string path = collectionMember(name);
  if (Status s = writeHeader(path, documents.size()); !s) return fail(s.error());
  // The pieces must add up to the size the header has just declared.
  const Status copied =
      documents.copyTo([this](std::span<const std::uint8_t> piece) { return state_->tar.writeData(piece); });
  if (!copied) return fail(copied.error().context(fmt::format("write {}", path)));
  return entry;
}

Status ArchiveWriter::writeIndexes(std::string_view name, std::string_view indexesJson) {
  return writeMember(indexMember(name),
                     std::span(reinterpret_cast<const std::uint8_t*>(indexesJson.data()), indexesJson.size()));
}

Status ArchiveWriter::writeOptions(std::string_view name, std::string_view optionsJson) {
  return writeMember(optionsMember(name),
                     std::span(reinterpret_cast<const std::uint8_t*>(optionsJson.data()), optionsJson.size()));
}

Status ArchiveWriter::close(const Manifest& manifest) {
  // Done before anything is written, so a manifest that cannot be marshalled adds no partial
  // member. The string must outlive the span over it.
  const Result<std::string> text = marshalManifest(manifest);
  if (!text) return fail(text.error().context("marshal manifest"));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  // A sink failing on blocks still being compressed is then reported with
  // a member's name, as "write header manifest.json: ...", rather than bare
  // from the end of the stream.
  state_->gz.drain();
  if (Status s = writeMember(kManifestMember, bytes); !s) return s;
  // The tar ending passes through the gzip writer, so gz can finish only after it.
  if (Status s = state_->tar.finish(); !s) return s;
  return state_->gz.finish();
}

}  // namespace kelvane::backup
