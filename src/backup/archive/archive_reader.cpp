#include "backup/archive_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "backup/archive/document_check.h"
#include "backup/archive/gzip/gzip_reader.h"
#include "backup/archive/member_name.h"
#include "backup/archive/piece_digests.h"
#include "backup/archive/tar/tar_reader.h"
#include "backup/restore/collection_options.h"
#include "backup/restore/index_spec.h"
#include "support/error/os_error.h"
#include "support/hash/sha256.h"
#include "support/hash/sha256_pool.h"
#include "support/io/copying_source.h"
#include "support/io/fd_sink.h"
#include "support/io/fd_source.h"
#include "support/thread/task_pool.h"

namespace kelvane::backup {

const Sentinel kErrChecksum{"archive member failed its checksum"};
const Sentinel kErrWouldNotRestore{"archive would not restore"};
const Sentinel kErrArchiveChanged{"archive changed since it was checked"};

namespace {

constexpr std::string_view kManifestMember = "manifest.json";
constexpr std::size_t kCopyChunk = 256 * 1024;
// A collection member smaller than this is hashed on the reading thread:
// handing its few pieces to a hasher costs more than hashing them, and
// thousands of small collections would spend most of the pass on hand-overs.
constexpr std::uint64_t kHashHereBelow = 1024 * 1024;
// The stream reaches the hashers one member at a time, so that more than a
// few of them rarely find work, while each holds some megabytes of buffers.
constexpr unsigned kMaxHashers = 4;
// Validating a member's documents costs about what hashing it does; the
// validators share the member's few buffers with its hasher, so more than
// this would find none to read.
constexpr unsigned kMaxValidators = 4;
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

// Where a tar entry begins: the gzip member that holds its first header
// (a pax or long name header when it has one), and that header's place in
// the tar stream. A walk started there inflates nothing before the member.
struct EntryStart {
  GzipReader::MemberStart member;
  std::uint64_t header = 0;
};

// What the checking pass found in a collection member's winning copy, and
// which tar entry that copy was (counting every entry from 0) and where it
// begins, so that a second pass can find it again.
struct MemberDigest {
  std::uint64_t entry = 0;
  EntryStart start;
  std::uint64_t bytes = 0;
  std::string sha256;
  Result<std::int64_t> documents = 0;  // or why the member does not split into valid documents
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

// The gzip and tar readers over a chain of sources, the archive file's own
// first, each reading from the one before.
struct Walk {
  std::vector<std::unique_ptr<ByteSource>> sources;
  std::unique_ptr<GzipReader> gzip;
  std::optional<TarReader> tar;
  std::uint64_t nextEntry = 0;  // the number of the entry next() returns next
  std::uint64_t fileBase = 0;   // where in the file the first source started
  std::uint64_t base = 0;       // where in the tar stream the tar reader started
  EntryStart lastStart;         // where the entry next() returned last begins

  template <typename T, typename... Args>
  T& add(Args&&... args) {
    auto source = std::make_unique<T>(std::forward<Args>(args)...);
    T& added = *source;
    sources.push_back(std::move(source));
    return added;
  }
  ByteSource& last() { return *sources.back(); }
  // Where the tar reader is in the tar stream.
  std::uint64_t at() const { return base + tar->position(); }

  // Starts the readers on the last source, which begins at `from`'s gzip
  // member (the file's first unless it says otherwise); the tar reader
  // begins at `from`'s header, what the member holds before it inflated and
  // dropped.
  Status start(const OpenOptions& options, const EntryStart& from = {}) {
    Result<std::unique_ptr<GzipReader>> started =
        GzipReader::start(last(), options.inflate, options.threads, from.member.offset);
    if (!started) return fail(started.error());
    gzip = std::move(*started);
    std::vector<std::uint8_t> scratch;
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

  // The next entry, noting where it begins.
  Result<std::optional<TarEntry>> next() {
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
};

Error sizeMismatch(std::string_view name, std::uint64_t bytes, std::int64_t expected) {
  return Error(kErrChecksum).detail(fmt::format("{} is {} bytes, manifest says {}", name, bytes, expected));
}
Error digestMismatch(std::string_view name, std::string_view sha256, std::string_view expected) {
  return Error(kErrChecksum).detail(fmt::format("{} checksum {}, manifest says {}", name, sha256, expected));
}
Error wouldNotRestore(std::string_view member, const Error& why) {
  return Error(kErrWouldNotRestore).detail(fmt::format("{}: {}", member, why.text()));
}

}  // namespace

// A collection as the checking pass left it, for the loading pass to find in
// one lookup.
struct CheckedCollection {
  CollectionEntry entry;
  std::uint64_t tarEntry = 0;
  EntryStart start;
};

struct Reader::State {
  UniqueFd file;
  std::string name;
  OpenOptions options;
  Manifest manifest;
  PieceDigests pieces;
  std::map<std::string, MemberDigest> digests;  // by member name, while checking
  std::map<std::string, CheckedCollection, std::less<>> collections;
  std::map<std::string, SmallMember> smallMembers;
  std::map<std::string, mongo::BsonPtr, std::less<>> createOptions;
  std::map<std::string, std::uint64_t> members;
  std::unique_ptr<Walk> cursor;  // the walk of the stream that ended last, for the next to go on from
  std::size_t streams = 0;       // collection streams out
  // The one buffer the checking pass copies every other member through, made
  // once rather than for each of an archive's many small members.
  std::vector<std::uint8_t> copyChunk;

  // The checking pass over `in`, the archive's bytes from its start.
  Status check(ByteSource& in);
  // Reads one regular entry's data to its end, keeping what the pass needs.
  Status readEntry(Walk& walk, const TarEntry& entry, const std::string& member, std::optional<std::string>& manifest,
                   std::optional<std::uint64_t>& oversizeManifest, std::uint64_t& smallTotal, Sha256Pool& hashers,
                   TaskPool& validators);
  Status checkCollections();
  Status checkSmallMembers();
  // A walk of the loading pass that begins with the entry of `checked`.
  Result<std::unique_ptr<Walk>> walkTo(const CheckedCollection& checked);
  // A walk that stands at the start of the data of `checked`'s entry.
  Result<std::unique_ptr<Walk>> walkToData(const CheckedCollection& checked);
};

Status Reader::State::readEntry(Walk& walk, const TarEntry& entry, const std::string& member,
                                std::optional<std::string>& manifestText,
                                std::optional<std::uint64_t>& oversizeManifest, std::uint64_t& smallTotal,
                                Sha256Pool& hashers, TaskPool& validators) {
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

  MemberDigest digest;
  digest.entry = walk.nextEntry - 1;
  digest.start = walk.lastStart;
  // A large collection member is inflated straight into the buffers of a
  // hasher of its own, whose digest arrives while later members are read.
  BackgroundSha256* background = nullptr;
  std::optional<Sha256> here;
  if (isCollection && entry.size >= kHashHereBelow) {
    background = &hashers.begin([this, member, number = digest.entry](std::string sha256) {
      // A later copy of the member may have won meanwhile.
      if (const auto found = digests.find(member); found != digests.end() && found->second.entry == number) {
        found->second.sha256 = std::move(sha256);
      }
    });
  } else {
    if (isCollection) here.emplace();
    if (copyChunk.empty()) copyChunk.resize(kCopyChunk);
  }
  // A collection member's documents are checked in the buffer they were
  // inflated into: a large member's on the validators, while the hasher
  // reads the same buffer, which goes back to it once both are done.
  std::optional<DocumentCheck> documents;
  if (isCollection) documents.emplace(entry.size, background != nullptr ? &validators : nullptr);
  for (;;) {
    if (Status go = checkStop(options.stopRequested); !go) return go;
    const std::span<std::uint8_t> into = background != nullptr ? background->buffer() : std::span(copyChunk);
    const Result<std::size_t> got = walk.tar->read(into);
    if (!got) return fail(got.error().context(fmt::format("extract {}", entry.name)));
    if (*got == 0) break;
    if (documents) documents->feed(into.first(*got), background != nullptr ? background->hold() : nullptr);
    if (background != nullptr) background->submit(*got);
    if (here) here->update(into.first(*got));
    if (keep != nullptr) keep->append(reinterpret_cast<const char*>(into.data()), *got);
    digest.bytes += *got;
  }
  members[member] = digest.bytes;
  if (here) digest.sha256 = here->hexDigest();
  if (isCollection) {
    digest.documents = documents->finish();
    digests[member] = std::move(digest);
  }
  if (isManifest && kept) manifestText = std::move(kept);
  if (isSmallMember(member)) {
    smallTotal += small.text.size();
    smallMembers[member] = std::move(small);
  }
  return {};
}

Status Reader::State::check(ByteSource& in) {
  Walk walk;
  PieceRecorder* recorder = options.readAgain ? &walk.add<PieceRecorder>(in, pieces) : nullptr;
  walk.add<CountingSource>(recorder != nullptr ? *recorder : in, options.onProgress);
  if (Status started = walk.start(options); !started) return started;
  std::optional<std::string> manifestText;
  std::optional<std::uint64_t> oversizeManifest;
  std::uint64_t smallTotal = 0;
  Sha256Pool hashers(std::min(options.threads, kMaxHashers));
  // After the hashers, so that it ends first: its tasks read their buffers.
  TaskPool validators(std::min(options.threads, kMaxValidators));
  for (;;) {
    if (Status go = checkStop(options.stopRequested); !go) return go;
    const Result<std::optional<TarEntry>> entry = walk.next();
    if (!entry) return fail(entry.error().context("read archive"));
    if (!*entry) break;
    if (!(*entry)->regular) continue;
    const Result<std::string> member = memberName((*entry)->name);
    if (!member) return fail(member.error());
    if (Status s = readEntry(walk, **entry, *member, manifestText, oversizeManifest, smallTotal, hashers, validators);
        !s) {
      return s;
    }
  }
  if (Status hashed = hashers.finish(); !hashed) return fail(hashed.error().context("read archive"));
  // The tar stream ends before its gzip member does; reading that member to
  // its trailer lets the CRC-32 cover what no checksum in the manifest does,
  // the index members and the manifest itself.
  if (Status s = walk.gzip->finishMember(); !s) return fail(s.error().context("read archive"));
  if (recorder != nullptr) recorder->finish();

  if (oversizeManifest) {
    return fail(fmt::format("parse {}: {} bytes is larger than a manifest can be (at most {})", kManifestMember,
                            *oversizeManifest, kMaxManifestBytes));
  }
  if (!manifestText) return fail(fmt::format("archive has no {}: the archive holds no such member", kManifestMember));
  Result<Manifest> decoded = decodeManifest(*manifestText);
  if (!decoded) return fail(decoded.error().context(fmt::format("parse {}", kManifestMember)));
  if (Status s = decoded->check(); !s) return fail(s.error());
  manifest = std::move(*decoded);
  if (Status s = checkCollections(); !s) return s;
  return checkSmallMembers();
}

Status Reader::State::checkCollections() {
  for (const CollectionEntry& entry : manifest.collections.value_or(std::vector<CollectionEntry>{})) {
    const std::string member = collectionMember(entry.name);
    const auto digest = digests.find(member);
    if (digest == digests.end()) {
      return fail(Error(kErrChecksum)
                      .detail(fmt::format("{} is named in the manifest but absent from the archive", entry.name)));
    }
    if (entry.bytes < 0 || digest->second.bytes != static_cast<std::uint64_t>(entry.bytes)) {
      return fail(sizeMismatch(entry.name, digest->second.bytes, entry.bytes));
    }
    if (digest->second.sha256 != entry.sha256) {
      return fail(digestMismatch(entry.name, digest->second.sha256, entry.sha256));
    }
    if (!digest->second.documents) return fail(wouldNotRestore(member, digest->second.documents.error()));
    if (*digest->second.documents != entry.documents) {
      return fail(Error(kErrWouldNotRestore)
                      .detail(fmt::format("{} holds {} documents, manifest says {}", member, *digest->second.documents,
                                          entry.documents)));
    }
    collections[entry.name] =
        CheckedCollection{.entry = entry, .tarEntry = digest->second.entry, .start = digest->second.start};
  }
  digests.clear();
  return {};
}

Status Reader::State::checkSmallMembers() {
  const std::vector<std::string> views = manifest.views.value_or(std::vector<std::string>{});
  for (const auto& [member, small] : smallMembers) {
    if (!member.starts_with("options/")) continue;
    const std::string listed = member.substr(8, member.size() - 8 - 5);
    if (!collections.contains(listed) && std::ranges::find(views, listed) == views.end()) {
      return fail(Error(kErrWouldNotRestore)
                      .detail(fmt::format("{} is for {}, which the manifest does not list", member, listed)));
    }
    if (small.refused) return fail(wouldNotRestore(member, Error(*small.refused)));
    Result<mongo::BsonPtr> parsed = parseOptionsMember(small.text);
    if (!parsed) return fail(wouldNotRestore(member, parsed.error()));
    // A collection created with a view's options would be a view, which no
    // document can be inserted into.
    if (collections.contains(listed)) {
      for (const char* viewOnly : {"viewOn", "pipeline"}) {
        if (bson_has_field(parsed->get(), viewOnly)) {
          return fail(
              Error(kErrWouldNotRestore)
                  .detail(fmt::format("{}: {} is a collection, and \"{}\" is for views", member, listed, viewOnly)));
        }
      }
    }
    createOptions[listed] = std::move(*parsed);
  }
  // Without a string viewOn, create would make a plain collection of a view.
  for (const std::string& view : views) {
    const auto found = createOptions.find(view);
    if (found == createOptions.end()) {
      return fail(Error(kErrWouldNotRestore)
                      .detail(fmt::format("view {} has no definition in the archive ({})", view, optionsMember(view))));
    }
    bson_iter_t viewOn;
    if (!bson_iter_init_find(&viewOn, found->second.get(), "viewOn") || !BSON_ITER_HOLDS_UTF8(&viewOn)) {
      return fail(Error(kErrWouldNotRestore)
                      .detail(fmt::format("{}: the definition of view {} has no viewOn naming what it reads",
                                          optionsMember(view), view)));
    }
  }
  for (const auto& [collection, checked] : collections) {
    const auto small = smallMembers.find(indexMember(collection));
    // An empty index member is no specification at all, as the restore reads it.
    if (small == smallMembers.end() || (!small->second.refused && small->second.text.empty())) continue;
    if (small->second.refused) return fail(wouldNotRestore(small->first, Error(*small->second.refused)));
    if (Result<std::vector<IndexSpec>> specs = indexSpecsFrom(small->second.text); !specs) {
      return fail(wouldNotRestore(small->first, specs.error()));
    }
  }
  return {};
}

Result<std::unique_ptr<Walk>> Reader::State::walkTo(const CheckedCollection& checked) {
  auto walk = std::make_unique<Walk>();
  walk->add<VerifiedSource>(file.get(), name, pieces, checked.start.member.at);
  OpenOptions walkOptions = options;
  // A walk beside others inflates on its reader's thread: several read at
  // once to feed as many collections' inserts, which go far slower than one
  // core inflates, and a pool of inflaters each would multiply the memory.
  if (streams > 0) walkOptions.threads = 1;
  if (Status started = walk->start(walkOptions, checked.start); !started) return fail(started.error());
  walk->nextEntry = checked.tarEntry;
  return walk;
}

Result<std::unique_ptr<Walk>> Reader::State::walkToData(const CheckedCollection& checked) {
  const std::uint64_t wanted = checked.tarEntry;
  // One forward walk serves members asked for in archive order, as restore
  // asks for ours, while the next begins in the gzip member the walk is in.
  // A member behind the walk, or in a later gzip member, gets a walk of its
  // own from the gzip member that holds its start: in blocks at most a block
  // before it, in a single stream the file's start.
  std::unique_ptr<Walk> walk = std::move(cursor);
  if (!walk || walk->nextEntry > wanted || walk->at() < checked.start.member.offset) {
    walk.reset();
    Result<std::unique_ptr<Walk>> fresh = walkTo(checked);
    if (!fresh) return fail(fresh.error());
    walk = std::move(*fresh);
  }
  const std::string member = collectionMember(checked.entry.name);
  while (walk->nextEntry <= wanted) {
    const std::uint64_t number = walk->nextEntry;
    const Result<std::optional<TarEntry>> next = walk->next();
    if (!next) return fail(next.error());
    if (!*next) break;
    if (number != wanted) continue;
    const Result<std::string> found = memberName((*next)->name);
    if (!(*next)->regular || !found || *found != member) break;
    return walk;
  }
  return fail(Error(kErrArchiveChanged).detail(fmt::format("{} is no longer where it was", member)));
}

namespace {

// A collection member read a second time, on a walk of its own, checked
// against the first pass as it ends. It shares the reader's state, so that
// neither closing nor dropping the reader can pull the file from under it;
// its walk goes back to `idle` as it is dropped, for the next member to go
// on from.
class CollectionStream : public ByteSource {
 public:
  CollectionStream(std::shared_ptr<void> owner, std::unique_ptr<Walk> walk, std::unique_ptr<Walk>& idle,
                   std::size_t& streams, const CollectionEntry& entry)
      : owner_(std::move(owner)), walk_(std::move(walk)), idle_(idle), streams_(streams), entry_(entry) {
    ++streams_;
  }
  ~CollectionStream() override {
    idle_ = std::move(walk_);
    --streams_;
  }
  CollectionStream(const CollectionStream&) = delete;
  CollectionStream& operator=(const CollectionStream&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    if (ended_ || into.empty()) return 0;
    const Result<std::size_t> got = walk_->tar->read(into);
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
  std::shared_ptr<void> owner_;
  std::unique_ptr<Walk> walk_;
  std::unique_ptr<Walk>& idle_;
  std::size_t& streams_;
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
  auto state = std::make_shared<State>();
  state->file = std::move(file);
  state->name = std::move(name);
  state->options = std::move(options);
  FdSource in(state->file.get(), state->name);
  if (Status s = state->check(in); !s) return fail(s.error());
  return Reader(std::move(state));
}

Result<Reader> Reader::openCopying(UniqueFd stream, UniqueFd copy, std::string name, OpenOptions options) {
  auto state = std::make_shared<State>();
  state->file = std::move(copy);
  state->name = std::move(name);
  state->options = std::move(options);
  FdSource in(stream.get(), state->name);
  FdSink kept(state->file.get(), fmt::format("the copy of {}", state->name));
  CopyingSource copying(in, kept);
  if (Status s = state->check(copying); !s) return fail(s.error());
  return Reader(std::move(state));
}

Reader::Reader(std::shared_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&& other) noexcept = default;
Reader& Reader::operator=(Reader&& other) noexcept = default;
Reader::~Reader() = default;

const Manifest& Reader::manifest() const { return state_->manifest; }

const std::map<std::string, std::uint64_t>& Reader::members() const { return state_->members; }

Result<std::unique_ptr<ByteSource>> Reader::openCollection(std::string_view name) {
  State& state = *state_;
  const std::string context = fmt::format("open {} in archive", name);
  if (state.file.get() < 0) return fail(Error("the archive is closed").context(context));
  if (!state.options.readAgain) return fail(Error("the archive was opened to be checked only").context(context));
  const auto checked = state.collections.find(name);
  if (checked == state.collections.end()) {
    return fail(Error(fmt::format("{}: no such member", collectionMember(name))).context(context));
  }
  Result<std::unique_ptr<Walk>> walk = state.walkToData(checked->second);
  if (!walk) return fail(walk.error().context(context));
  return std::unique_ptr<ByteSource>(
      std::make_unique<CollectionStream>(state_, std::move(*walk), state.cursor, state.streams, checked->second.entry));
}

std::vector<CollectionEntry> Reader::collectionsInArchiveOrder() const {
  std::vector<CollectionEntry> entries = state_->manifest.collections.value_or(std::vector<CollectionEntry>{});
  // Every listed member was found by the checking pass.
  const auto position = [this](const CollectionEntry& entry) { return state_->collections.at(entry.name).tarEntry; };
  std::ranges::stable_sort(entries, {}, position);
  return entries;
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

const bson_t* Reader::createOptions(std::string_view name) const {
  const auto found = state_->createOptions.find(name);
  return found == state_->createOptions.end() ? nullptr : found->second.get();
}

Status Reader::close() {
  if (!state_) return {};
  if (state_->streams > 0) return fail("close archive: a collection is still being read from it");
  state_->cursor.reset();
  if (const int error = state_->file.close(); error != 0) return fail(osError("close", state_->name, error));
  return {};
}

}  // namespace kelvane::backup
