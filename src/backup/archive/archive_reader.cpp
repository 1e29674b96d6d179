#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <map>

#include "backup/archive.h"
#include "backup/archive/gzip/gzip_reader.h"
#include "backup/archive/member_name.h"
#include "backup/archive/tar/tar_reader.h"
#include "support/error/os_error.h"
#include "support/hash/sha256.h"
#include "support/hash/sha256_pool.h"
#include "support/io/fd_source.h"

namespace kelvane::backup {

const Sentinel kErrChecksum{"archive member failed its checksum"};

namespace {

constexpr std::string_view kManifestMember = "manifest.json";
constexpr std::size_t kCopyChunk = 256 * 1024;
// A collection member smaller than this is hashed on the reading thread:
// handing its few pieces to a hasher costs more than hashing them, and
// thousands of small collections would spend most of the pass on hand-overs.
constexpr std::uint64_t kHashHereBelow = 1024 * 1024;
// A manifest is read whole and parsed in memory, before any of it can be
// checked. Even a database of a hundred thousand collections writes a small
// fraction of this; a larger one is no manifest, and a member of some
// gigabytes of blanks, which compresses to almost nothing, must not take the
// whole memory of the machine first.
constexpr std::uint64_t kMaxManifestBytes = 64 << 20;
// Index and option members are held in memory from the checking pass on, as
// the manifest that says which are wanted comes last. The same reasoning
// bounds each and all of them: real ones are a few kilobytes each.
constexpr std::uint64_t kMaxSmallMemberBytes = 64 << 20;
constexpr std::uint64_t kMaxSmallMembersTotal = 256 << 20;

bool isCollectionMember(std::string_view name) { return name.starts_with("collections/") && name.ends_with(".bson"); }
bool isSmallMember(std::string_view name) {
  return (name.starts_with("indexes/") || name.starts_with("options/")) && name.ends_with(".json");
}

// Length and SHA-256 of a collection member's winning copy, and which tar
// entry that copy was (counting every entry from 0), so that a second pass
// can find it again.
struct Digest {
  std::uint64_t entry = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// A small member as the checking pass left it: its text, or why it is not
// held.
struct SmallMember {
  std::string text;
  std::optional<std::string> refused;
};

// Counts what the archive file yields, for the progress hook.
class CountingSource : public ByteSource {
 public:
  CountingSource(ByteSource& in, std::function<void(std::uint64_t)> onProgress)
      : in_(in), onProgress_(std::move(onProgress)) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    Result<std::size_t> got = in_.read(into);
    if (got && *got > 0 && onProgress_) onProgress_(total_ += *got);
    return got;
  }

 private:
  ByteSource& in_;
  std::function<void(std::uint64_t)> onProgress_;
  std::uint64_t total_ = 0;
};

// The gzip and tar readers over the archive file from its start.
struct Walk {
  FdSource file;
  CountingSource counted;
  std::unique_ptr<GzipReader> gzip;
  std::optional<TarReader> tar;
  std::uint64_t nextEntry = 0;  // the number of the entry next() returns next

  Walk(int fd, const std::string& name, std::function<void(std::uint64_t)> onProgress)
      : file(fd, name), counted(file, std::move(onProgress)) {}
};

Result<std::unique_ptr<Walk>> startWalk(int fd, const std::string& name, const OpenOptions& options,
                                        std::function<void(std::uint64_t)> onProgress) {
  auto walk = std::make_unique<Walk>(fd, name, std::move(onProgress));
  Result<std::unique_ptr<GzipReader>> gzip = GzipReader::start(walk->counted, options.inflate, options.threads);
  if (!gzip) return fail(gzip.error());
  walk->gzip = std::move(*gzip);
  walk->tar.emplace(*walk->gzip);
  return walk;
}

Error sizeMismatch(std::string_view name, std::uint64_t bytes, std::int64_t expected) {
  return Error(kErrChecksum).detail(fmt::format("{} is {} bytes, manifest says {}", name, bytes, expected));
}
Error digestMismatch(std::string_view name, std::string_view sha256, std::string_view expected) {
  return Error(kErrChecksum).detail(fmt::format("{} checksum {}, manifest says {}", name, sha256, expected));
}

}  // namespace

struct Reader::State {
  UniqueFd file;
  std::string name;
  OpenOptions options;
  Manifest manifest;
  std::map<std::string, Digest> collections;  // by member name
  std::map<std::string, SmallMember> smallMembers;
  std::map<std::string, std::uint64_t> members;
  std::unique_ptr<Walk> cursor;  // where the last openCollection left the file
  bool streaming = false;        // a collection stream is out
  // The one buffer the checking pass copies every other member through, made
  // once rather than for each of an archive's many small members.
  std::vector<std::uint8_t> copyChunk;

  // The checking pass.
  Status check();
  // Reads one regular entry's data to its end, keeping what the pass needs.
  Status readEntry(Walk& walk, const TarEntry& entry, const std::string& member, std::optional<std::string>& manifest,
                   std::optional<std::uint64_t>& oversizeManifest, std::uint64_t& smallTotal, Sha256Pool& hashers);
  Status verifyMembers() const;
};

Status Reader::State::readEntry(Walk& walk, const TarEntry& entry, const std::string& member,
                                std::optional<std::string>& manifestText,
                                std::optional<std::uint64_t>& oversizeManifest, std::uint64_t& smallTotal,
                                Sha256Pool& hashers) {
  const bool isManifest = member == kManifestMember;
  const bool isCollection = isCollectionMember(member);
  std::string* keep = nullptr;
  std::optional<std::string> kept;
  if (isManifest) {
    oversizeManifest.reset();
    manifestText.reset();
    if (entry.size > kMaxManifestBytes) {
      oversizeManifest = entry.size;
    } else {
      keep = &kept.emplace();
    }
  }
  SmallMember small;
  if (isSmallMember(member)) {
    if (const auto earlier = smallMembers.find(member); earlier != smallMembers.end()) {
      smallTotal -= earlier->second.text.size();
      smallMembers.erase(earlier);
    }
    if (entry.size > kMaxSmallMemberBytes) {
      small.refused =
          fmt::format("{} bytes is larger than such a member can be (at most {})", entry.size, kMaxSmallMemberBytes);
    } else if (smallTotal + entry.size > kMaxSmallMembersTotal) {
      small.refused =
          fmt::format("the archive's index and option members exceed {} bytes in all", kMaxSmallMembersTotal);
    } else {
      keep = &small.text;
    }
  }
  if (keep != nullptr) keep->reserve(static_cast<std::size_t>(entry.size));

  Digest digest;
  digest.entry = walk.nextEntry - 1;
  // A large collection member is inflated straight into the buffers of a
  // hasher of its own, whose digest arrives while later members are read.
  BackgroundSha256* background = nullptr;
  std::optional<Sha256> here;
  if (isCollection && entry.size >= kHashHereBelow) {
    background = &hashers.begin([this, member, number = digest.entry](std::string sha256) {
      // A later copy of the member may have won meanwhile.
      if (const auto found = collections.find(member); found != collections.end() && found->second.entry == number) {
        found->second.sha256 = std::move(sha256);
      }
    });
  } else {
    if (isCollection) here.emplace();
    if (copyChunk.empty()) copyChunk.resize(kCopyChunk);
  }
  for (;;) {
    if (Status go = checkStop(options.stopRequested); !go) return go;
    const std::span<std::uint8_t> into = background != nullptr ? background->buffer() : std::span(copyChunk);
    const Result<std::size_t> got = walk.tar->read(into);
    if (!got) return fail(got.error().context(fmt::format("extract {}", entry.name)));
    if (*got == 0) break;
    if (background != nullptr) background->submit(*got);
    if (here) here->update(into.first(*got));
    if (keep != nullptr) keep->append(reinterpret_cast<const char*>(into.data()), *got);
    digest.bytes += *got;
  }
  members[member] = digest.bytes;
  if (here) digest.sha256 = here->hexDigest();
  if (isCollection) collections[member] = std::move(digest);
  if (isManifest && kept) manifestText = std::move(kept);
  if (isSmallMember(member)) {
    smallTotal += small.text.size();
    smallMembers[member] = std::move(small);
  }
  return {};
}

Status Reader::State::check() {
  Result<std::unique_ptr<Walk>> walk = startWalk(file.get(), name, options, options.onProgress);
  if (!walk) return fail(walk.error());
  std::optional<std::string> manifestText;
  std::optional<std::uint64_t> oversizeManifest;
  std::uint64_t smallTotal = 0;
  Sha256Pool hashers(options.threads);
  for (;;) {
    if (Status go = checkStop(options.stopRequested); !go) return go;
    const Result<std::optional<TarEntry>> entry = (*walk)->tar->next();
    if (!entry) return fail(entry.error().context("read archive"));
    if (!*entry) break;
    ++(*walk)->nextEntry;
    if (!(*entry)->regular) continue;
    const Result<std::string> member = memberName((*entry)->name);
    if (!member) return fail(member.error());
    if (Status s = readEntry(**walk, **entry, *member, manifestText, oversizeManifest, smallTotal, hashers); !s) {
      return s;
    }
  }
  hashers.finish();
  // The tar stream ends before its gzip member does; reading that member to
  // its trailer lets the CRC-32 cover what no checksum in the manifest does,
  // the index members and the manifest itself.
  if (Status s = (*walk)->gzip->finishMember(); !s) return fail(s.error().context("read archive"));

  if (oversizeManifest) {
    return fail(fmt::format("parse {}: {} bytes is larger than a manifest can be (at most {})", kManifestMember,
                            *oversizeManifest, kMaxManifestBytes));
  }
  if (!manifestText) return fail(fmt::format("archive has no {}: the archive holds no such member", kManifestMember));
  Result<Manifest> decoded = decodeManifest(*manifestText);
  if (!decoded) return fail(decoded.error().context(fmt::format("parse {}", kManifestMember)));
  if (Status s = decoded->check(); !s) return fail(s.error());
  manifest = std::move(*decoded);
  return verifyMembers();
}

Status Reader::State::verifyMembers() const {
  if (!manifest.collections) return {};
  for (const CollectionEntry& entry : *manifest.collections) {
    const auto digest = collections.find(collectionMember(entry.name));
    if (digest == collections.end()) {
      return fail(Error(kErrChecksum)
                      .detail(fmt::format("{} is named in the manifest but absent from the archive", entry.name)));
    }
    if (entry.bytes < 0 || digest->second.bytes != static_cast<std::uint64_t>(entry.bytes)) {
      return fail(sizeMismatch(entry.name, digest->second.bytes, entry.bytes));
    }
    if (digest->second.sha256 != entry.sha256)
      return fail(digestMismatch(entry.name, digest->second.sha256, entry.sha256));
  }
  return {};
}

namespace {

// A collection member read a second time, checked against the first pass as
// it ends.
class CollectionStream : public ByteSource {
 public:
  CollectionStream(Walk& walk, bool& streaming, const CollectionEntry& entry)
      : walk_(walk), streaming_(streaming), entry_(entry) {
    streaming_ = true;
  }
  ~CollectionStream() override { streaming_ = false; }
  CollectionStream(const CollectionStream&) = delete;
  CollectionStream& operator=(const CollectionStream&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    if (ended_ || into.empty()) return 0;
    const Result<std::size_t> got = walk_.tar->read(into);
    if (!got) return fail(got.error());
    if (*got > 0) {
      hash_.update(into.first(*got));
      bytes_ += *got;
      return got;
    }
    ended_ = true;
    if (entry_.bytes < 0 || bytes_ != static_cast<std::uint64_t>(entry_.bytes)) {
      return fail(sizeMismatch(entry_.name, bytes_, entry_.bytes));
    }
    if (const std::string sha256 = hash_.hexDigest(); sha256 != entry_.sha256) {
      return fail(digestMismatch(entry_.name, sha256, entry_.sha256));
    }
    return 0;
  }

 private:
  Walk& walk_;
  bool& streaming_;
  const CollectionEntry& entry_;
  Sha256 hash_;
  std::uint64_t bytes_ = 0;
  bool ended_ = false;
};

}  // namespace

Result<Reader> Reader::open(const std::filesystem::path& archive, OpenOptions options) {
  UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(osError("open", archive.native(), errno).context("open archive"));
  return open(std::move(file), archive.native(), std::move(options));
}

Result<Reader> Reader::open(UniqueFd file, std::string name, OpenOptions options) {
  auto state = std::make_unique<State>();
  state->file = std::move(file);
  state->name = std::move(name);
  state->options = std::move(options);
  if (Status s = state->check(); !s) return fail(s.error());
  return Reader(std::move(state));
}

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&& other) noexcept = default;
Reader& Reader::operator=(Reader&& other) noexcept = default;
Reader::~Reader() = default;

const Manifest& Reader::manifest() const { return state_->manifest; }

const std::map<std::string, std::uint64_t>& Reader::members() const { return state_->members; }

Result<std::unique_ptr<ByteSource>> Reader::openCollection(std::string_view name) {
  State& state = *state_;
  const std::string context = fmt::format("open {} in archive", name);
  if (state.streaming) return fail(Error("another collection is being read").context(context));
  const CollectionEntry* entry = nullptr;
  if (state.manifest.collections) {
    for (const CollectionEntry& candidate : *state.manifest.collections) {
      if (candidate.name == name) entry = &candidate;
    }
  }
  const std::string member = collectionMember(name);
  const auto digest = state.collections.find(member);
  if (entry == nullptr || digest == state.collections.end()) {
    return fail(Error(fmt::format("{}: no such member", member)).context(context));
  }
  // One forward walk serves members asked for in archive order, as restore
  // asks for ours; only a member behind the walk starts it over.
  if (!state.cursor || state.cursor->nextEntry > digest->second.entry) {
    state.cursor.reset();
    if (::lseek(state.file.get(), 0, SEEK_SET) != 0) {
      return fail(osError("seek", state.name, errno).context(context));
    }
    Result<std::unique_ptr<Walk>> walk = startWalk(state.file.get(), state.name, state.options, nullptr);
    if (!walk) return fail(walk.error().context(context));
    state.cursor = std::move(*walk);
  }
  Walk& walk = *state.cursor;
  while (walk.nextEntry <= digest->second.entry) {
    const Result<std::optional<TarEntry>> next = walk.tar->next();
    if (!next) return fail(next.error().context(context));
    const std::uint64_t number = walk.nextEntry++;
    if (!*next) break;
    if (number != digest->second.entry) continue;
    const Result<std::string> found = memberName((*next)->name);
    if (!(*next)->regular || !found || *found != member) break;
    return std::unique_ptr<ByteSource>(std::make_unique<CollectionStream>(walk, state.streaming, *entry));
  }
  state.cursor.reset();
  return fail(Error(kErrChecksum).detail(fmt::format("{} changed after the archive was checked", name)));
}

Result<std::optional<std::string>> Reader::smallMember(const std::string& path) const {
  const auto found = state_->smallMembers.find(path);
  if (found == state_->smallMembers.end()) return std::optional<std::string>();
  if (found->second.refused) return fail(fmt::format("{}: {}", path, *found->second.refused));
  return std::optional<std::string>(found->second.text);
}

Result<std::optional<std::string>> Reader::indexesJson(std::string_view name) const {
  return smallMember(indexMember(name));
}

Result<std::optional<std::string>> Reader::optionsJson(std::string_view name) const {
  return smallMember(optionsMember(name));
}

Status Reader::close() {
  if (!state_) return {};
  state_->cursor.reset();
  if (const int error = state_->file.close(); error != 0) return fail(osError("close", state_->name, error));
  return {};
}

}  // namespace kelvane::backup
