#include "backup/dump.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>

#include <fmt/ranges.h>

#include "backup/dump/batch_size.h"
#include "backup/dump/collection_listing.h"
#include "backup/dump/collection_reader.h"
#include "backup/dump/member_json.h"
#include "backup/dump/snapshot_reads.h"
#include "backup/fingerprint.h"
#include "mongo/collection_names.h"
#include "mongo/handles.h"
#include "support/io/temporary_file.h"
#include "support/text/quote.h"
#include "support/text/timestamp.h"
#include "support/text/trim.h"

namespace kelvane::backup {

const Sentinel kErrUnarchivableName{"collection cannot be archived"};
const Sentinel kErrEmptyDatabase{"database holds no collections"};
const Sentinel kErrNothingLeft{"nothing left to back up"};

namespace {

std::string hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

// The database's entries as the dump sees them.
Result<std::vector<ListedCollection>> listing(mongoc_database_t* database) {
  const Result<std::vector<mongo::BsonPtr>> entries = mongo::listCollections(database);
  if (!entries) return fail(entries.error().context("list collections"));
  std::vector<ListedCollection> listed;
  for (const mongo::BsonPtr& entry : *entries) {
    Result<ListedCollection> one = classifyListing(*entry);
    if (!one) return fail(one.error());
    listed.push_back(*std::move(one));
  }
  return listed;
}

// A database with no collections does not exist on a MongoDB server, so an
// empty listing is most likely a mistyped name: the databases the server does
// have are the best hint there is, when this user may list them.
Error emptyDatabase(const DumpOptions& opts) {
  std::string hint;
  if (const Result<std::vector<std::string>> databases = mongo::databaseNames(opts.client); databases) {
    hint = databases->empty() ? "; the server lists no database to this user"
                              : fmt::format("; the server has {}", fmt::join(*databases, ", "));
  }
  return Error(kErrEmptyDatabase)
      .detail(fmt::format("{}{} (check the database name, or pass --allow-empty to back up an empty database)",
                          opts.database, hint));
}

// Each name to leave out that matches nothing is most likely a typo, or a
// list written with blanks after its commas; it is still recorded as given.
void warnUnmatchedExclusions(const DumpOptions& opts, const std::set<std::string>& present) {
  std::set<std::string> warned;
  for (const std::string& name : opts.exclude) {
    if (present.contains(name) || !warned.insert(name).second) continue;
    const std::string trimmed(trimSpace(name));
    if (trimmed != name && present.contains(trimmed)) {
      opts.warn("--exclude {} matches no collection in {}; without its surrounding blanks it would match {}",
                quote(name), opts.database, quote(trimmed));
    } else {
      opts.warn("--exclude {} matches no collection in {}", quote(name), opts.database);
    }
  }
}

// What will be archived, in the order it is written; refused before anything
// is written when an archive could not hold it.
struct DumpPlan {
  std::vector<ListedCollection> collections;
  std::vector<ListedCollection> views;
};

Result<DumpPlan> plan(const DumpOptions& opts, std::vector<ListedCollection> listed) {
  const std::set<std::string> excluded(opts.exclude.begin(), opts.exclude.end());
  DumpPlan planned;
  for (ListedCollection& entry : listed) {
    if (excluded.contains(entry.name) || entry.kind == ListedCollection::Kind::ServerOwned) continue;
    if (entry.kind == ListedCollection::Kind::Unsupported) {
      return fail(Error(kErrUnarchivableName)
                      .detail(fmt::format("{} is of type {}, which backup cannot archive; leave it out with --exclude",
                                          quote(entry.name), quote(entry.type))));
    }
    if (!checkCollectionName(entry.name)) {
      return fail(Error(kErrUnarchivableName)
                      .detail(fmt::format("{}: a restore would refuse its name, which holds \"/\", \"\\\", \"..\" "
                                          "or a zero byte; leave it out with --exclude",
                                          quote(entry.name))));
    }
    (entry.kind == ListedCollection::Kind::View ? planned.views : planned.collections).push_back(std::move(entry));
  }
  // Bytewise, so that upper case comes before lower case whatever the locale.
  const auto byName = [](const ListedCollection& a, const ListedCollection& b) { return a.name < b.name; };
  std::ranges::sort(planned.collections, byName);
  std::ranges::sort(planned.views, byName);
  return planned;
}

// The listing judged: an empty database, or one that --exclude leaves
// nothing of, is refused unless allowed, and each exclusion that matches
// nothing is warned about.
Result<DumpPlan> planDump(const DumpOptions& opts, mongoc_database_t* database) {
  Result<std::vector<ListedCollection>> listed = listing(database);
  if (!listed) return fail(listed.error());
  if (listed->empty() && !opts.allowEmpty) return fail(emptyDatabase(opts));
  std::set<std::string> present;
  for (const ListedCollection& entry : *listed) present.insert(entry.name);
  warnUnmatchedExclusions(opts, present);
  Result<DumpPlan> planned = plan(opts, *std::move(listed));
  if (!planned) return fail(planned.error());
  // Leaving out everything is as likely a slip as a mistyped database name.
  if (planned->collections.empty() && planned->views.empty() && !opts.exclude.empty() && !opts.allowEmpty) {
    return fail(Error(kErrNothingLeft)
                    .detail(fmt::format("--exclude leaves out every collection of {} (pass --allow-empty to write "
                                        "an archive without collections)",
                                        opts.database)));
  }
  return planned;
}

// What the members written add up to in the manifest.
struct DumpedMembers {
  std::vector<CollectionEntry> collections;
  std::vector<std::string> views;
};

// The library sends a cursor's first command only when it is first read, so
// a failure before any document arrived is the command's own, and one after
// is the cursor's.
struct CursorFailure {
  bool beforeFirstDocument;
  Error error;
};

// Reads the cursor to its end, handing every document to `take`; a failure
// of `take` ends the read with it.
template <typename Take>
std::optional<CursorFailure> drain(mongoc_cursor_t* cursor, Take&& take) {
  const bson_t* document = nullptr;
  bool any = false;
  while (mongoc_cursor_next(cursor, &document)) {
    any = true;
    if (Status taken = take(*document); !taken) return CursorFailure{false, taken.error()};
  }
  bson_error_t error{};
  if (mongoc_cursor_error(cursor, &error)) return CursorFailure{!any, readError(error)};
  return std::nullopt;
}

Error cursorError(const CursorFailure& failure, std::string_view commandContext, std::string_view cursorContext) {
  return failure.error.context(failure.beforeFirstDocument ? commandContext : cursorContext);
}

std::span<const std::uint8_t> bytesOf(const bson_t& document) { return {bson_get_data(&document), document.len}; }

// Each collection's options, documents and indexes in the plan's order,
// then the views' definitions.
Result<DumpedMembers> writeMembers(const DumpOptions& opts, ArchiveWriter& writer, CollectionReader& reader,
                                   mongoc_database_t* database, const DumpPlan& planned) {
  const std::filesystem::path spillDirectory =
      opts.spillDirectory.empty() ? systemTemporaryDirectory() : opts.spillDirectory;
  DumpedMembers written;
  for (const ListedCollection& listedCollection : planned.collections) {
    if (Status go = checkStop(opts.watch.stopRequested); !go) return fail(go.error());
    Result<CollectionEntry> entry = dumpCollection(writer, reader, database, listedCollection.name, spillDirectory,
                                                   opts.spillThreshold, listedCollection.options, opts.watch);
    if (!entry) return fail(entry.error());
    written.collections.push_back(*std::move(entry));
  }
  for (const ListedCollection& view : planned.views) {
    if (!view.options.empty()) {
      if (Status options = writer.writeOptions(view.name, view.options); !options) return fail(options.error());
    }
    written.views.push_back(view.name);
  }
  return written;
}

Manifest dumpManifest(const DumpOptions& opts, std::optional<std::string> fingerprint, std::string serverVersion,
                      DumpedMembers members) {
  Manifest manifest;
  manifest.formatVersion = kFormatVersion;
  manifest.createdAt = Timestamp::nowUtc();  // after the last collection: a long dump records its end
  manifest.kelvaneVersion = opts.toolVersion;
  manifest.hostname = hostname();
  manifest.mongodb = opts.database;
  manifest.mongoServerVersion = std::move(serverVersion);
  manifest.keyFingerprint = std::move(fingerprint);
  manifest.collections = std::move(members.collections);
  manifest.excluded = opts.exclude;
  if (!members.views.empty()) manifest.views = std::move(members.views);
  return manifest;
}

// Every document of the collection into `documents`, read in batches of
// `batchSize`.
Status readDocuments(CollectionReader& reader, mongoc_database_t* database, const std::string& name,
                     std::int32_t batchSize, SpillingBuffer& documents, const DumpWatch& watch) {
  const Result<mongo::CursorPtr> cursor = reader.find(database, name, batchSize);
  if (!cursor) return fail(cursor.error().context("find " + name));
  // Each document goes straight into the member's bytes, which stay in memory
  // only up to the threshold.
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  Status spilled;
  const std::optional<CursorFailure> failure = drain(cursor->get(), [&](const bson_t& document) -> Status {
    if (Status go = checkStop(watch.stopRequested); !go) return go;
    spilled = documents.append(bytesOf(document));
    if (!spilled) return spilled;
    bytes += document.len;
    if (watch.onProgress) watch.onProgress(name, ++count, bytes);
    return {};
  });
  if (!spilled) return fail(spilled.error().context("spill " + name));
  if (failure && failure->error.is(kErrInterrupted)) return fail(failure->error);
  if (failure) return fail(cursorError(*failure, "find " + name, "iterate " + name));
  return {};
}

}  // namespace

Result<std::optional<std::string>> dumpFingerprint(std::string_view keyHex, bool allowNoKey) {
  if (!keyHex.empty()) {
    Result<std::string> fingerprint = fingerprintHex(keyHex);
    if (!fingerprint) return fail(fingerprint.error());
    return std::optional<std::string>(*std::move(fingerprint));
  }
  if (allowNoKey) return std::optional<std::string>();
  return fail(Error(kErrNoKey).detail("pass --allow-no-key only if this deployment stores no encrypted data"));
}

Result<Manifest> dump(const DumpOptions& opts) {
  Result<std::optional<std::string>> fingerprint = dumpFingerprint(opts.keyHex, opts.allowNoKey);
  if (!fingerprint) return fail(fingerprint.error());
  const mongo::DatabasePtr database(mongoc_client_get_database(opts.client, opts.database.c_str()));
  const Result<DumpPlan> planned = planDump(opts, database.get());
  if (!planned) return fail(planned.error());
  Result<std::string> serverVersion = mongo::mongoServerVersion(opts.client);
  if (!serverVersion) return fail(serverVersion.error());

  Result<CollectionReader> reader = CollectionReader::open(opts.client, opts.snapshot);
  if (!reader) return fail(reader.error());
  ArchiveWriter writer(opts.out, opts.threads, opts.singleStream, opts.level);
  Result<DumpedMembers> members = writeMembers(opts, writer, *reader, database.get(), *planned);
  if (!members) return fail(members.error());
  Manifest manifest = dumpManifest(opts, *std::move(fingerprint), *std::move(serverVersion), *std::move(members));
  manifest.snapshotTime = reader->clusterTime();
  if (Status closed = writer.close(manifest); !closed) return fail(closed.error());
  return manifest;
}

Result<CollectionEntry> dumpCollection(ArchiveWriter& writer, CollectionReader& reader, mongoc_database_t* database,
                                       const std::string& name, const std::filesystem::path& spillDirectory,
                                       std::size_t spillThreshold, std::string_view optionsJson,
                                       const DumpWatch& watch) {
  // A reply larger than a message may be is asked again, from the start, in
  // smaller batches.
  std::int32_t batchSize = batchSizeFor(averageDocumentBytes(database, name));
  std::optional<SpillingBuffer> documents;
  for (;;) {
    SpillingBuffer& into = documents.emplace(spillDirectory, spillThreshold);
    const Status read = readDocuments(reader, database, name, batchSize, into, watch);
    if (read) break;
    if (!read.error().is(kErrReplyTooLarge) || (batchSize = smallerBatch(batchSize)) == 0) return fail(read.error());
  }

  // The options come first, so that a reader going through the archive once
  // can create the collection with them before it loads a document.
  if (!optionsJson.empty()) {
    if (Status written = writer.writeOptions(name, optionsJson); !written) return fail(written.error());
  }
  Result<CollectionEntry> entry = writer.writeCollection(name, *documents);
  if (!entry) return fail(entry.error());
  const Status indexes = dumpIndexes(writer, database, name);
  if (!indexes) return fail(indexes.error());
  return entry;
}

Result<std::string> indexSpecsJson(mongoc_collection_t* collection, const std::string& name) {
  const mongo::CursorPtr cursor(mongoc_collection_find_indexes_with_opts(collection, nullptr));
  std::vector<mongo::BsonPtr> specs;
  const std::optional<CursorFailure> failure = drain(cursor.get(), [&](const bson_t& spec) -> Status {
    specs.emplace_back(bson_copy(&spec));
    return {};
  });
  if (failure) return fail(cursorError(*failure, "list indexes on " + name, "read indexes on " + name));

  std::string array = "[";
  for (const mongo::BsonPtr& spec : specs) {
    const std::optional<std::string> json = memberJson(*spec);
    if (!json) return fail(fmt::format("encode indexes on {}: a specification is not valid UTF-8", name));
    if (array.size() > 1) array += ',';
    array += *json;
  }
  array += ']';
  return array;
}

Status dumpIndexes(ArchiveWriter& writer, mongoc_database_t* database, const std::string& name) {
  const mongo::CollectionPtr collection(mongoc_database_get_collection(database, name.c_str()));
  const Result<std::string> specs = indexSpecsJson(collection.get(), name);
  if (!specs) return fail(specs.error());
  return writer.writeIndexes(name, *specs);
}

}  // namespace kelvane::backup
