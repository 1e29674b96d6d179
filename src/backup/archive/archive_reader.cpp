#include "backup/archive_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "backup/archive/archive_walk.h"
#include "backup/archive/collection_check.h"
#include "backup/archive/document_check.h"
#include "backup/archive/gzip/gzip_reader.h"
#include "backup/archive/member_formats/collection_options.h"
#include "backup/archive/member_formats/index_spec.h"
#include "backup/archive/member_formats/member_name.h"
#include "backup/archive/piece_digests.h"
#include "backup/archive/tar/tar_reader.h"
#include "support/error/os_error.h"
#include "support/hash/sha256.h"
#include "support/hash/sha256_pool.h"
#include "support/io/copying_source.h"
#include "support/io/descriptor_file.h"
#include "support/io/fd_sink.h"
#include "support/io/fd_source.h"
#include "support/io/sticky_source.h"
#include "support/thread/task_pool.h"

namespace kelvane::backup {

const Sentinel kErrChecksum{"archive member failed its checksum"};
const Sentinel kErrWouldNotRestore{"archive would not restore"};
const Sentinel kErrArchiveChanged{"archive changed since it was checked"};

namespace {

// A collection member smaller than this is hashed on the reading thread:
// handing its few pieces to a hasher costs more than hashing them, and
// thousands of small collections would spend most of the pass on hand-overs.
constexpr std::uint64_t kHashHereBelow = 1024 * 1024;
// The stream reaches the hashers one member at a time, so that more than a
// few of them rarely find work, while each holds some megabytes of buffers.
constexpr unsigned kMaxHashers = 4;
// Collection members checked on walks of their own at once, at most; a
// member met while as many are under way is read in line. Each walk takes
// a pool of inflaters and some megabytes of buffers.
constexpr std::size_t kMaxSideChecks = 3;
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

bool isSmallMember(MemberKind kind) { return kind == MemberKind::kIndexes || kind == MemberKind::kOptions; }

// What the checking pass found in a collection member's winning copy, and
// which tar entry that copy was (counting every entry from 0) and where it
// begins, so that a second pass can find it again.
struct MemberDigest {
  std::uint64_t entry = 0;
  EntryStart start;
  std::uint64_t bytes = 0;
  std::string sha256;
  Result<std::int64_t> documents = 0;  // or why the member does not split into valid documents
  DocumentSize largest;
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
  DocumentSize largest;
};

// What a checking pass keeps while it walks the archive.
struct CheckPass {
  explicit CheckPass(unsigned threads)
      : hashers(std::min(threads, kMaxHashers)), validators(std::min(threads, kMaxValidators)) {}

  std::optional<std::string> manifestText;
  std::optional<std::uint64_t> oversizeManifest;
  std::uint64_t smallTotal = 0;  // bytes of the index and option members held
  Sha256Pool hashers;
  // After the hashers, so that it ends first: its tasks read their buffers.
  TaskPool validators;
  // Collection members checked on walks of their own, in archive order.
  struct Beside {
    std::string member;
    std::uint64_t entry = 0;
    std::unique_ptr<SideCheck> check;
  };
  std::vector<Beside> beside;
};

struct ArchiveReader::State {
  std::unique_ptr<ReadableFile> file;  // null once closed
  std::string name;
  OpenOptions options;
  // Whether large collection members may be checked on walks of their own:
  // the file can be read by position and is read only once.
  bool checkBeside = false;
  Manifest manifest;
  PieceDigests pieces;
  std::map<std::string, MemberDigest> digests;  // by member name, while checking
  std::map<std::string, CheckedCollection, std::less<>> collections;
  std::map<std::string, SmallMember> smallMembers;
  std::map<std::string, mongo::BsonPtr, std::less<>> createOptions;
  std::map<std::string, std::vector<IndexSpec>, std::less<>> indexSpecs;
  std::map<std::string, std::uint64_t> members;
  std::optional<LargestDocument> largest;  // of the collections the manifest lists
  std::unique_ptr<Walk> cursor;            // the walk of the stream that ended last, for the next to go on from
  std::size_t streams = 0;                 // collection streams out
  // The one buffer the checking pass copies every other member through, made
  // once rather than for each of an archive's many small members.
  std::vector<std::uint8_t> copyChunk;

  // The checking pass over `in`, the archive's bytes from its start.
  Status check(ByteSource& in);
  // Every entry of the archive read, the manifest's text kept.
  Status walkArchive(Walk& walk, CheckPass& pass);
  // Reads one regular entry's data to its end, keeping what the pass needs.
  Status readEntry(Walk& walk, const TarEntry& entry, const std::string& member, CheckPass& pass);
  Status readCollection(Walk& walk, const TarEntry& entry, const std::string& member, CheckPass& pass);
  // Starts the check of a collection entry on a walk of its own, and moves
  // the pass past the entry; false when the entry is to be read here.
  Result<bool> checkAside(Walk& walk, const TarEntry& entry, const std::string& member, CheckPass& pass);
  // What the checks on walks of their own found, taken in; every failure,
  // the first holding the later ones as its cause.
  Status finishAside(CheckPass& pass);
  Status checkCollections();
  Status checkSmallMembers();
  // A walk of the loading pass that begins with the entry of `checked`.
  Result<std::unique_ptr<Walk>> walkTo(const CheckedCollection& checked);
  // A walk that stands at the start of the data of `checked`'s entry.
  Result<std::unique_ptr<Walk>> walkToData(const CheckedCollection& checked);
};

Status ArchiveReader::State::readEntry(Walk& walk, const TarEntry& entry, const std::string& member, CheckPass& pass) {
  const MemberKind kind = parseMember(member).kind;
  if (kind == MemberKind::kCollection) return readCollection(walk, entry, member, pass);
  const bool isManifest = kind == MemberKind::kManifest;
  std::string* keep = nullptr;
  std::optional<std::string> kept;
  if (isManifest) {
    pass.oversizeManifest.reset();
    pass.manifestText.reset();
    if (entry.size > kMaxManifestBytes) {
      pass.oversizeManifest = entry.size;
    } else {
      keep = &kept.emplace();
    }
  }
  SmallMember small;
  if (isSmallMember(kind)) {
    if (const auto earlier = smallMembers.find(member); earlier != smallMembers.end()) {
      pass.smallTotal -= earlier->second.text.size();
      smallMembers.erase(earlier);
    }
    if (entry.size > kMaxSmallMemberBytes) {
      small.refused =
          fmt::format("{} bytes is larger than such a member can be (at most {})", entry.size, kMaxSmallMemberBytes);
    } else if (pass.smallTotal + entry.size > kMaxSmallMembersTotal) {
      small.refused =
          fmt::format("the archive's index and option members exceed {} bytes in all", kMaxSmallMembersTotal);
    } else {
      keep = &small.text;
    }
  }
  if (keep != nullptr) keep->reserve(static_cast<std::size_t>(entry.size));
  if (copyChunk.empty()) copyChunk.resize(kCopyChunk);
  std::uint64_t bytes = 0;
  for (;;) {
    if (Status go = checkStop(options.stopRequested); !go) return go;
    const Result<std::size_t> got = walk.tar->read(copyChunk);
    if (!got) return fail(got.error().context(fmt::format("extract {}", entry.name)));
    if (*got == 0) break;
    if (keep != nullptr) keep->append(reinterpret_cast<const char*>(copyChunk.data()), *got);
    bytes += *got;
  }
  members[member] = bytes;
  if (isManifest && kept) pass.manifestText = std::move(kept);
  if (isSmallMember(kind)) {
    pass.smallTotal += small.text.size();
    smallMembers[member] = std::move(small);
  }
  return {};
}

Status ArchiveReader::State::readCollection(Walk& walk, const TarEntry& entry, const std::string& member,
                                            CheckPass& pass) {
  MemberDigest digest;
  digest.entry = walk.nextEntry - 1;
  digest.start = walk.lastStart;
  const Result<bool> aside = checkAside(walk, entry, member, pass);
  if (!aside) return fail(aside.error());
  if (*aside) {
    // Its findings arrive when the pass ends; a later copy may win before.
    members[member] = entry.size;
    digests[member] = std::move(digest);
    return {};
  }
  if (entry.size >= kHashHereBelow) {
    // A large collection member is inflated straight into the buffers of a
    // hasher of its own, whose digest arrives while later members are read;
    // its documents are checked in those buffers, on the validators, which
    // hand each back to the hasher once they are done.
    BackgroundSha256& hasher = pass.hashers.begin([this, member, number = digest.entry](std::string sha256) {
      // A later copy of the member may have won meanwhile.
      if (const auto found = digests.find(member); found != digests.end() && found->second.entry == number) {
        found->second.sha256 = std::move(sha256);
      }
    });
    DocumentCheck documents(entry.size, &pass.validators);
    const Result<std::uint64_t> bytes = readCollectionData(*walk.tar, entry, hasher, documents, options.stopRequested);
    if (!bytes) return fail(bytes.error());
    digest.bytes = *bytes;
    digest.documents = documents.finish();
    digest.largest = documents.largest();
  } else {
    Sha256 here;
    DocumentCheck documents(entry.size);
    if (copyChunk.empty()) copyChunk.resize(kCopyChunk);
    for (;;) {
      if (Status go = checkStop(options.stopRequested); !go) return go;
      const Result<std::size_t> got = walk.tar->read(copyChunk);
      if (!got) return fail(got.error().context(fmt::format("extract {}", entry.name)));
      if (*got == 0) break;
      const std::span<const std::uint8_t> bytes = std::span(copyChunk).first(*got);
      documents.feed(bytes);
      here.update(bytes);
      digest.bytes += *got;
    }
    digest.sha256 = here.hexDigest();
    digest.documents = documents.finish();
    digest.largest = documents.largest();
  }
  members[member] = digest.bytes;
  digests[member] = std::move(digest);
  return {};
}

Result<bool> ArchiveReader::State::checkAside(Walk& walk, const TarEntry& entry, const std::string& member,
                                              CheckPass& pass) {
  if (!checkBeside || entry.size < options.checkBesideFrom || !walk.gzip->inBlocks()) return false;
  const auto running = std::ranges::count_if(pass.beside, [](const CheckPass::Beside& b) { return !b.check->done(); });
  if (static_cast<std::size_t>(running) >= kMaxSideChecks) return false;
  Result<std::unique_ptr<SideCheck>> started = SideCheck::start(*file, options, walk.lastStart, entry);
  // Without a thread to spare, the member is read here.
  if (!started) return false;
  pass.beside.push_back({.member = member, .entry = walk.nextEntry - 1, .check = std::move(*started)});
  if (Status s = walk.skipChecked(); !s) return fail(s.error().context(fmt::format("extract {}", entry.name)));
  return true;
}

Status ArchiveReader::State::finishAside(CheckPass& pass) {
  std::optional<Error> failed;
  for (CheckPass::Beside& beside : pass.beside) {
    Result<CollectionFindings> found = beside.check->finish();
    if (!found) {
      failed = failed ? failed->withCause(found.error()) : found.error();
      continue;
    }
    const auto digest = digests.find(beside.member);
    if (digest == digests.end() || digest->second.entry != beside.entry) continue;
    digest->second.bytes = found->bytes;
    digest->second.sha256 = std::move(found->sha256);
    digest->second.documents = std::move(found->documents);
    digest->second.largest = found->largest;
  }
  pass.beside.clear();
  if (failed) return fail(std::move(*failed));
  return {};
}

Status ArchiveReader::State::walkArchive(Walk& walk, CheckPass& pass) {
  for (;;) {
    if (Status go = checkStop(options.stopRequested); !go) return go;
    const Result<std::optional<TarEntry>> entry = walk.next();
    if (!entry) return fail(entry.error().context("read archive"));
    if (!*entry) break;
    if (!(*entry)->regular) continue;
    const Result<std::string> member = memberName((*entry)->name);
    if (!member) return fail(member.error());
    if (Status s = readEntry(walk, **entry, *member, pass); !s) return s;
  }
  if (Status hashed = pass.hashers.finish(); !hashed) return fail(hashed.error().context("read archive"));
  // The tar stream ends before its gzip member does; reading that member to
  // its trailer lets the CRC-32 cover what no checksum in the manifest does,
  // the index members and the manifest itself.
  if (Status s = walk.gzip->finishMember(); !s) return fail(s.error().context("read archive"));
  return {};
}

Status ArchiveReader::State::check(ByteSource& in) {
  Walk walk;
  PieceRecorder* recorder = options.readAgain ? &walk.add<PieceRecorder>(in, pieces) : nullptr;
  walk.add<CountingSource>(recorder != nullptr ? *recorder : in, options.onProgress);
  if (Status started = walk.start(options); !started) return started;
  CheckPass pass(options.threads);
  const Status walked = walkArchive(walk, pass);
  // A member checked aside lies before whatever the pass met after it.
  if (Status aside = finishAside(pass); !aside) return aside;
  if (!walked) return walked;
  if (recorder != nullptr) recorder->finish();

  if (pass.oversizeManifest) {
    return fail(fmt::format("parse {}: {} bytes is larger than a manifest can be (at most {})", kManifestMember,
                            *pass.oversizeManifest, kMaxManifestBytes));
  }
  if (!pass.manifestText) {
    return fail(fmt::format("archive has no {}: the archive holds no such member", kManifestMember));
  }
  Result<Manifest> decoded = decodeManifest(*pass.manifestText);
  if (!decoded) return fail(decoded.error().context(fmt::format("parse {}", kManifestMember)));
  if (Status s = decoded->check(); !s) return fail(s.error());
  manifest = std::move(*decoded);
  if (Status s = checkCollections(); !s) return s;
  return checkSmallMembers();
}

Status ArchiveReader::State::checkCollections() {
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
    collections[entry.name] = CheckedCollection{.entry = entry,
                                                .tarEntry = digest->second.entry,
                                                .start = digest->second.start,
                                                .largest = digest->second.largest};
    if (const DocumentSize& size = digest->second.largest; size.bytes > (largest ? largest->bytes : 0)) {
      largest = LargestDocument{.collection = entry.name, .document = size.document, .bytes = size.bytes};
    }
  }
  digests.clear();
  return {};
}

Status ArchiveReader::State::checkSmallMembers() {
  const std::vector<std::string> views = manifest.views.value_or(std::vector<std::string>{});
  for (const auto& [member, small] : smallMembers) {
    const ParsedMember named = parseMember(member);
    if (named.kind != MemberKind::kOptions) continue;
    const std::string& listed = named.collection;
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
    Result<std::vector<IndexSpec>> specs = indexSpecsFrom(small->second.text);
    if (!specs) return fail(wouldNotRestore(small->first, specs.error()));
    indexSpecs[collection] = std::move(*specs);
  }
  return {};
}

Result<std::unique_ptr<Walk>> ArchiveReader::State::walkTo(const CheckedCollection& checked) {
  auto walk = std::make_unique<Walk>();
  walk->add<VerifiedSource>(*file, pieces, checked.start.member.at);
  OpenOptions walkOptions = options;
  // A walk beside others inflates on its reader's thread: several read at
  // once to feed as many collections' inserts, which go far slower than one
  // core inflates, and a pool of inflaters each would multiply the memory.
  if (streams > 0) walkOptions.threads = 1;
  if (Status started = walk->start(walkOptions, checked.start); !started) return fail(started.error());
  walk->nextEntry = checked.tarEntry;
  return walk;
}

Result<std::unique_ptr<Walk>> ArchiveReader::State::walkToData(const CheckedCollection& checked) {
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

Result<ArchiveReader> ArchiveReader::open(const std::filesystem::path& archive, OpenOptions options) {
  UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(osError("open", archive.native(), errno).context("open archive"));
  return open(std::move(file), archive.native(), std::move(options));
}

Result<ArchiveReader> ArchiveReader::open(UniqueFd file, std::string name, OpenOptions options) {
  // A regular file the descriptor stands at the start of is read by
  // position, as any file of a place is.
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && ::lseek(file.get(), 0, SEEK_CUR) == 0) {
    return open(
        std::make_unique<DescriptorFile>(std::move(file), std::move(name), static_cast<std::uint64_t>(info.st_size)),
        std::move(options));
  }
  // Anything else (a pipe, say) is read as it comes, once.
  auto state = std::make_shared<State>();
  state->name = std::move(name);
  state->options = std::move(options);
  FdSource in(file.get(), state->name);
  state->file = std::make_unique<DescriptorFile>(std::move(file), state->name, 0);
  if (Status s = state->check(in); !s) return fail(s.error());
  return ArchiveReader(std::move(state));
}

Result<ArchiveReader> ArchiveReader::open(std::unique_ptr<ReadableFile> file, OpenOptions options) {
  auto state = std::make_shared<State>();
  state->name = file->name();
  state->file = std::move(file);
  state->options = std::move(options);
  // Read by position, a large member can be checked on a walk of its own
  // while the pass reads on.
  state->checkBeside = !state->options.readAgain;
  Result<std::unique_ptr<ByteSource>> in = state->file->readFrom(0, ReadPace::kChecking);
  if (!in) return fail(in.error().context("open archive"));
  if (Status s = state->check(**in); !s) return fail(s.error());
  return ArchiveReader(std::move(state));
}

Result<ArchiveReader> ArchiveReader::openCopying(UniqueFd stream, UniqueFd copy, std::string name,
                                                 OpenOptions options) {
  auto state = std::make_shared<State>();
  state->name = std::move(name);
  state->options = std::move(options);
  FdSource in(stream.get(), state->name);
  FdSink kept(copy.get(), fmt::format("the copy of {}", state->name));
  state->file = std::make_unique<DescriptorFile>(std::move(copy), state->name, 0);
  CopyingSource copying(in, kept);
  if (Status s = state->check(copying); !s) return fail(s.error());
  return ArchiveReader(std::move(state));
}

ArchiveReader::ArchiveReader(std::shared_ptr<State> state) : state_(std::move(state)) {}
ArchiveReader::ArchiveReader(ArchiveReader&& other) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&& other) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

// A reader moved from holds no archive: it answers as one with nothing in it,
// and refuses to read, as a closed one does.
const Manifest& ArchiveReader::manifest() const {
  static const Manifest kNone;
  return state_ ? state_->manifest : kNone;
}

const std::map<std::string, std::uint64_t>& ArchiveReader::members() const {
  static const std::map<std::string, std::uint64_t> kNone;
  return state_ ? state_->members : kNone;
}

Result<std::unique_ptr<ByteSource>> ArchiveReader::openCollection(std::string_view name) {
  const std::string context = fmt::format("open {} in archive", name);
  if (!state_ || !state_->file) return fail(Error("the archive is closed").context(context));
  State& state = *state_;
  if (!state.options.readAgain) return fail(Error("the archive was opened to be checked only").context(context));
  const auto checked = state.collections.find(name);
  if (checked == state.collections.end()) {
    return fail(Error(fmt::format("{}: no such member", collectionMember(name))).context(context));
  }
  Result<std::unique_ptr<Walk>> walk = state.walkToData(checked->second);
  if (!walk) return fail(walk.error().context(context));
  // Its last checks are made as it ends; they must stick, as every failure.
  return std::unique_ptr<ByteSource>(std::make_unique<StickySource>(std::make_unique<CollectionStream>(
      state_, std::move(*walk), state.cursor, state.streams, checked->second.entry)));
}

std::vector<CollectionEntry> ArchiveReader::collectionsInArchiveOrder() const {
  if (!state_) return {};
  std::vector<CollectionEntry> entries = state_->manifest.collections.value_or(std::vector<CollectionEntry>{});
  // Every listed member was found by the checking pass.
  const auto position = [this](const CollectionEntry& entry) { return state_->collections.at(entry.name).tarEntry; };
  std::ranges::stable_sort(entries, {}, position);
  return entries;
}

Result<std::optional<std::string>> ArchiveReader::smallMember(const std::string& path) const {
  if (!state_) return std::optional<std::string>();
  const auto found = state_->smallMembers.find(path);
  if (found == state_->smallMembers.end()) return std::optional<std::string>();
  if (found->second.refused) return fail(fmt::format("{}: {}", path, *found->second.refused));
  return std::optional<std::string>(found->second.text);
}

Result<std::optional<std::string>> ArchiveReader::indexesJson(std::string_view name) const {
  return smallMember(indexMember(name));
}

const std::optional<LargestDocument>& ArchiveReader::largestDocument() const { return state_->largest; }

std::optional<LargestDocument> ArchiveReader::largestDocument(std::string_view name) const {
  if (!state_) return std::nullopt;
  const auto checked = state_->collections.find(name);
  if (checked == state_->collections.end() || checked->second.largest.bytes == 0) return std::nullopt;
  return LargestDocument{.collection = std::string(name),
                         .document = checked->second.largest.document,
                         .bytes = checked->second.largest.bytes};
}

std::span<const IndexSpec> ArchiveReader::indexSpecs(std::string_view name) const {
  const auto found = state_->indexSpecs.find(name);
  return found == state_->indexSpecs.end() ? std::span<const IndexSpec>() : std::span<const IndexSpec>(found->second);
}

const bson_t* ArchiveReader::createOptions(std::string_view name) const {
  if (!state_) return nullptr;
  const auto found = state_->createOptions.find(name);
  return found == state_->createOptions.end() ? nullptr : found->second.get();
}

Status ArchiveReader::close() {
  if (!state_ || !state_->file) return {};
  if (state_->streams > 0) return fail("close archive: a collection is still being read from it");
  state_->cursor.reset();
  const Status closed = state_->file->close();
  state_->file.reset();
  return closed;
}

}  // namespace kelvane::backup
