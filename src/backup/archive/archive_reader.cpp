#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <map>

#include "backup/archive.h"
#include "backup/archive/extraction.h"
#include "backup/archive/gzip/gzip_reader.h"
#include "backup/archive/tar/tar_reader.h"
#include "support/os_error.h"
#include "support/sha256.h"

namespace kelvane::backup {

const Sentinel kErrChecksum{"archive member failed its checksum"};

namespace {

constexpr std::string_view kManifestMember = "manifest.json";
constexpr std::size_t kCopyChunk = 256 * 1024;
// A manifest is read whole and parsed in memory, before any of it can be
// checked. Even a database of a hundred thousand collections writes a small
// fraction of this; a larger one is no manifest, and a member of some
// gigabytes of blanks, which compresses to almost nothing, must not take the
// whole memory of the machine first.
constexpr std::uintmax_t kMaxManifestBytes = 64 << 20;

// Length and SHA-256 of each file as extraction left it, so that checking the
// collection members needs no second read. Keyed by the file's path; a later
// entry for the same file replaces the earlier one, as its data does.
struct Digest {
  std::uint64_t bytes = 0;
  std::string sha256;
};
using Digests = std::map<std::filesystem::path, Digest>;

// Removes a directory with everything in it unless released.
class RemoveOnFailure {
 public:
  explicit RemoveOnFailure(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~RemoveOnFailure() {
    if (!dir_.empty()) (void)removeTree(dir_);
  }
  RemoveOnFailure(const RemoveOnFailure&) = delete;
  RemoveOnFailure& operator=(const RemoveOnFailure&) = delete;
  void release() { dir_.clear(); }

 private:
  std::filesystem::path dir_;
};

// Nothing when no file is there.
Result<std::optional<MemberFile>> openIfPresent(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    return fail(osError("open", path.native(), error));
  }
  return std::optional<MemberFile>(std::in_place, fd, path.native());
}

Result<MemberFile> openForReading(const std::filesystem::path& path) {
  Result<std::optional<MemberFile>> file = openIfPresent(path);
  if (!file) return fail(file.error());
  if (!*file) return fail(osError("open", path.native(), ENOENT));
  return std::move(**file);
}

Status writeAll(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("write", path.native(), errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads `source` to its end through SHA-256, handing every piece to `sink`.
template <typename Source, typename Sink>
Result<Digest> digestAll(Source&& source, Sink&& sink) {
  std::vector<std::uint8_t> chunk(kCopyChunk);
  Sha256 hash;
  Digest digest;
  for (;;) {
    const Result<std::size_t> got = source(std::span(chunk));
    if (!got) return fail(got.error());
    if (*got == 0) break;
    const std::span<const std::uint8_t> piece(chunk.data(), *got);
    if (Status s = sink(piece); !s) return fail(s.error());
    hash.update(piece);
    digest.bytes += *got;
  }
  digest.sha256 = hash.hexDigest();
  return digest;
}

// Where the reading of the archive file has got to: its offset, since the
// decompressor reads it in order. Nothing for a file that has no offsets.
void reportProgress(const OpenOptions& options, int archiveFd) {
  if (!options.onProgress) return;
  const off_t offset = ::lseek(archiveFd, 0, SEEK_CUR);
  if (offset >= 0) options.onProgress(static_cast<std::uint64_t>(offset));
}

Status extractEntry(TarReader& tar, const ExtractionTree& tree, const std::filesystem::path& dir, const TarEntry& entry,
                    Digests& digests, const OpenOptions& options, int archiveFd) {
  const Result<std::filesystem::path> target = safeJoin(dir, entry.name);
  if (!target) return fail(target.error());
  const Result<UniqueFd> parent = tree.makeParents(*target);
  if (!parent) return fail(parent.error().context("mkdir"));
  Result<UniqueFd> file = tree.createFile(*parent, *target);
  if (!file) return fail(file.error().context(fmt::format("create {}", entry.name)));
  const Result<Digest> digest = digestAll([&tar](std::span<std::uint8_t> into) { return tar.read(into); },
                                          [&](std::span<const std::uint8_t> piece) -> Status {
                                            if (Status go = checkStop(options.stopRequested); !go) return go;
                                            reportProgress(options, archiveFd);
                                            return writeAll(file->get(), piece, *target);
                                          });
  if (!digest && digest.error().is(kErrInterrupted)) return fail(digest.error());
  if (!digest) return fail(digest.error().context(fmt::format("extract {}", entry.name)));
  if (const int error = file->close(); error != 0) return fail(osError("close", target->native(), error));
  digests[*target] = *digest;
  return {};
}

Result<Digests> extract(const std::filesystem::path& archive, const std::filesystem::path& dir,
                        const OpenOptions& options) {
  UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(osError("open", archive.native(), errno).context("open archive"));
  const int archiveFd = file.get();  // owned by the decompressor from here on
  const Result<std::unique_ptr<GzipReader>> gz = GzipReader::start(std::move(file));
  if (!gz) return fail(gz.error().context("archive is not gzip"));
  const Result<ExtractionTree> tree = ExtractionTree::open(dir);
  if (!tree) return fail(tree.error().context("mkdir"));

  TarReader tar(**gz);
  Digests digests;
  for (;;) {
    if (Status go = checkStop(options.stopRequested); !go) return fail(go.error());
    const Result<std::optional<TarEntry>> entry = tar.next();
    if (!entry) return fail(entry.error().context("read archive"));
    if (!*entry) break;
    reportProgress(options, archiveFd);
    if (!(*entry)->regular) continue;
    if (Status s = extractEntry(tar, *tree, dir, **entry, digests, options, archiveFd); !s) return fail(s.error());
  }
  // The tar stream ends before its gzip member does; reading that member to
  // its trailer lets the CRC-32 cover what no checksum in the manifest does,
  // the index members and the manifest itself.
  if (Status s = (*gz)->finishMember(); !s) return fail(s.error().context("read archive"));
  reportProgress(options, archiveFd);
  return digests;
}

Result<Manifest> loadManifest(const std::filesystem::path& dir) {
  Result<MemberFile> file = openForReading(dir / kManifestMember);
  if (!file) return fail(file.error().context(fmt::format("archive has no {}", kManifestMember)));
  std::error_code unknownSize;  // then reading it reports what is wrong
  if (const std::uintmax_t size = std::filesystem::file_size(dir / kManifestMember, unknownSize);
      !unknownSize && size > kMaxManifestBytes) {
    return fail(fmt::format("parse {}: {} bytes is larger than a manifest can be (at most {})", kManifestMember, size,
                            kMaxManifestBytes));
  }
  const Result<std::vector<std::uint8_t>> text = file->readAll();
  if (!text) return fail(text.error().context(fmt::format("archive has no {}", kManifestMember)));
  Result<Manifest> manifest =
      decodeManifest(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!manifest) return fail(manifest.error().context(fmt::format("parse {}", kManifestMember)));
  if (Status s = manifest->check(); !s) return fail(s.error());
  return manifest;
}

// Reads a member the extraction recorded nothing for (say, a directory where
// the file should be), so that it fails the way reading it would.
Result<Digest> digestByReading(const Reader& reader, const CollectionEntry& entry) {
  Result<MemberFile> file = reader.openCollection(entry.name);
  if (!file) {
    return fail(
        Error(kErrChecksum).detail(fmt::format("{} is named in the manifest but absent from the archive", entry.name)));
  }
  Result<Digest> digest = digestAll([&file](std::span<std::uint8_t> into) { return file->read(into); },
                                    [](std::span<const std::uint8_t>) { return Status{}; });
  if (!digest) return fail(digest.error().context(fmt::format("read {}", entry.name)));
  return digest;
}

Status verifyMembers(const Reader& reader, const Digests& digests) {
  const Manifest manifest = reader.manifest();
  if (!manifest.collections) return {};
  for (const CollectionEntry& entry : *manifest.collections) {
    const Result<std::filesystem::path> path = safeJoin(reader.directory(), collectionMember(entry.name));
    const auto recorded = path ? digests.find(*path) : digests.end();
    const Result<Digest> digest =
        recorded != digests.end() ? Result<Digest>(recorded->second) : digestByReading(reader, entry);
    if (!digest) return fail(digest.error());
    if (entry.bytes < 0 || digest->bytes != static_cast<std::uint64_t>(entry.bytes)) {
      return fail(Error(kErrChecksum)
                      .detail(fmt::format("{} is {} bytes, manifest says {}", entry.name, digest->bytes, entry.bytes)));
    }
    if (digest->sha256 != entry.sha256) {
      return fail(
          Error(kErrChecksum)
              .detail(fmt::format("{} checksum {}, manifest says {}", entry.name, digest->sha256, entry.sha256)));
    }
  }
  return {};
}

}  // namespace

Result<Reader> Reader::open(const std::filesystem::path& archive, const OpenOptions& options) {
  const Result<std::filesystem::path> dir = createExtractionDirectory();
  if (!dir) return fail(dir.error().context("temp dir"));
  RemoveOnFailure cleanup(*dir);
  if (options.onScratch) options.onScratch(*dir);

  const Result<Digests> digests = extract(archive, *dir, options);
  if (!digests) return fail(digests.error());
  Result<backup::Manifest> manifest = loadManifest(*dir);
  if (!manifest) return fail(manifest.error());
  Reader reader(*dir, std::move(*manifest));
  if (Status s = verifyMembers(reader, *digests); !s) {
    reader.dir_.clear();  // the cleanup removes it
    return fail(s.error());
  }
  cleanup.release();
  return reader;
}

Reader::Reader(Reader&& other) noexcept : dir_(std::exchange(other.dir_, {})), manifest_(std::move(other.manifest_)) {}

// A destructor has no caller to hand a failure to; close() is idempotent, so
// a caller that wants the error calls it first.
Reader::~Reader() { (void)close(); }

Result<MemberFile> Reader::openCollection(std::string_view name) const {
  const Result<std::filesystem::path> path = safeJoin(dir_, collectionMember(name));
  if (!path) return fail(path.error());
  return openForReading(*path);
}

Result<std::optional<std::string>> Reader::indexesJson(std::string_view name) const {
  const Result<std::filesystem::path> path = safeJoin(dir_, indexMember(name));
  if (!path) return fail(path.error());
  Result<std::optional<MemberFile>> file = openIfPresent(*path);
  if (!file) return fail(file.error());
  if (!*file) return std::optional<std::string>();
  const Result<std::vector<std::uint8_t>> bytes = (*file)->readAll();
  if (!bytes) return fail(bytes.error());
  return std::optional<std::string>(std::in_place, bytes->begin(), bytes->end());
}

Status Reader::close() {
  if (dir_.empty()) return {};
  if (Status s = removeTree(dir_); !s) return s;
  dir_.clear();
  return {};
}

}  // namespace kelvane::backup
