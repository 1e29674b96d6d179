#include "backup/drill.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>

#include "backup/archive/member_formats/index_spec.h"
#include "backup/drill/scratch_claim.h"
#include "backup/drill/spec_compare.h"
#include "backup/fingerprint.h"
#include "backup/restore.h"
#include "backup/restore/read_back.h"
#include "mongo/collection_names.h"
#include "mongo/handles.h"
#include "support/text/utc_text.h"
#include "support/thread/guarded.h"

namespace kelvane::backup {

const Sentinel kErrScratchLeft("the scratch database is left in place");

namespace {

// The server refuses a database name of 64 bytes or more.
constexpr std::size_t kMaxDatabaseName = 63;

// The archived options of `name`, as the checking pass parsed them for the
// restore; an empty document for a collection that has none.
Result<mongo::BsonPtr> archivedOptions(const ArchiveReader& archive, std::string_view name) {
  const bson_t* options = archive.createOptions(name);
  return mongo::BsonPtr(options == nullptr ? bson_new() : bson_copy(options));
}

// The options the server lists for `name`: an empty document when it lists
// none, nothing when it does not list the name at all.
Result<std::optional<mongo::BsonPtr>> listedOptions(mongoc_database_t* database, std::string_view name) {
  Result<std::optional<mongo::BsonPtr>> entry = mongo::listCollection(database, name);
  if (!entry) return fail(entry.error().context(fmt::format("list {}", name)));
  if (!*entry) return std::optional<mongo::BsonPtr>();
  bson_iter_t options;
  if (!bson_iter_init_find(&options, (*entry)->get(), "options") || !BSON_ITER_HOLDS_DOCUMENT(&options)) {
    return std::optional<mongo::BsonPtr>(mongo::BsonPtr(bson_new()));
  }
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&options, &length, &data);
  return std::optional<mongo::BsonPtr>(mongo::BsonPtr(bson_new_from_data(data, length)));
}

Result<std::vector<mongo::BsonPtr>> listedIndexes(mongoc_client_t* client, const std::string& database,
                                                  const std::string& name) {
  const mongo::CollectionPtr collection(mongoc_client_get_collection(client, database.c_str(), name.c_str()));
  const mongo::CursorPtr cursor(mongoc_collection_find_indexes_with_opts(collection.get(), nullptr));
  std::vector<mongo::BsonPtr> indexes;
  const bson_t* index = nullptr;
  while (mongoc_cursor_next(cursor.get(), &index)) indexes.emplace_back(bson_copy(index));
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) {
    return fail(mongo::toError(error).context(fmt::format("list the indexes of {}", name)));
  }
  return indexes;
}

// The collection's content against the manifest: its bytes in natural order,
// or, for a collection that keeps no order, its documents as a set against
// the archived member's.
Status checkContent(const DrillOptions& options, const CollectionEntry& entry, DrilledCollection& check,
                    DrillReport& report) {
  Result<ReadBack> read = readBack(options.client, options.database, entry.name, check.asSet, options.stopRequested);
  if (!read) return fail(read.error());
  check.documents = read->documents;
  check.bytes = read->bytes;
  if (!check.asSet) {
    check.sha256 = read->sha256;
    check.contentMatched =
        read->documents == entry.documents && read->bytes == entry.bytes && read->sha256 == entry.sha256;
    if (!check.contentMatched) {
      report.problems.push_back(fmt::format(
          "{} came back as {} documents of {} bytes with SHA-256 {}; the archive holds {} documents of {} bytes with "
          "SHA-256 {}",
          entry.name, read->documents, read->bytes, read->sha256, entry.documents, entry.bytes, entry.sha256));
    }
    return {};
  }
  Result<std::unique_ptr<ByteSource>> member = options.archive->openCollection(entry.name);
  if (!member) return fail(member.error());
  const Result<std::vector<std::string>> archived = memberDigests(**member, options.stopRequested);
  if (!archived) return fail(archived.error().context(fmt::format("read {}", collectionMember(entry.name))));
  check.contentMatched = *archived == read->digests;
  if (!check.contentMatched) {
    report.problems.push_back(
        fmt::format("{} came back as {} documents that are not the archive's {}, compared as "
                    "a set",
                    entry.name, read->documents, archived->size()));
  }
  return {};
}

Status checkIndexes(const DrillOptions& options, const std::string& name, DrilledCollection& check,
                    DrillReport& report) {
  const std::span<const IndexSpec> archived = options.archive->indexSpecs(name);
  const Result<std::vector<mongo::BsonPtr>> listed = listedIndexes(options.client, options.database, name);
  if (!listed) return fail(listed.error());
  const std::vector<std::string> differences = indexDifferences(name, archived, *listed);
  check.indexesMatched = differences.empty();
  std::ranges::copy(differences, std::back_inserter(report.problems));
  return {};
}

// Compares the options; tells whether the collection keeps no order (a time
// series) before its content is read.
Status checkOptions(const DrillOptions& options, mongoc_database_t* database, DrilledCollection& check,
                    DrillReport& report) {
  const Result<mongo::BsonPtr> archived = archivedOptions(*options.archive, check.name);
  if (!archived) return fail(archived.error());
  check.asSet = !check.view && bson_has_field(archived->get(), "timeseries");
  const Result<std::optional<mongo::BsonPtr>> listed = listedOptions(database, check.name);
  if (!listed) return fail(listed.error());
  if (!*listed) {
    report.problems.push_back(fmt::format("{} is not in the restored database", check.name));
    return {};
  }
  const std::vector<std::string> differences = optionDifferences(check.name, **archived, ***listed);
  check.optionsMatched = differences.empty();
  std::ranges::copy(differences, std::back_inserter(report.problems));
  return {};
}

// The restore's refusal as the drill's finding. The restore's own advice
// about a missing key names a flag the drill does not take: a rehearsal
// passes a key mismatch over and judges it as verify does, but with no key
// at all no restore would run.
Error restoreFailure(const DrillOptions& options, const Error& error) {
  if (error.is(kErrNoKey)) {
    return Error(kErrNoKey).rewritten(
        fmt::format("the restore into {} was refused: {}: the archive records a key fingerprint, and a restore "
                    "needs the key it was made with (set KEY_ENCRYPTION_KEY or KEY_ENCRYPTION_KEY_FILE)",
                    options.database, kErrNoKey.text()));
  }
  return error.context(fmt::format("the restore into {} failed", options.database));
}

// The key and the live probe, judged as verify judges them, the probe
// against the scratch database when `probed`. A selection that needs no key
// is not judged: the fingerprints are all the report holds of it.
Status judgeKey(const DrillOptions& options, DrillReport& report, bool probed) {
  if (!report.keyNeeded) {
    report.verify.archiveFingerprint = options.archive->manifest().keyFingerprint;
    if (!options.keyText.empty()) {
      Result<std::string> yours = fingerprintHex(options.keyText);
      if (!yours) return fail(yours.error());
      report.verify.yourFingerprint = std::move(*yours);
    }
    return {};
  }
  Result<VerifyReport> judged = verify(*options.archive, options.keyText, probed ? options.client : nullptr,
                                       probed ? options.database : "", options.stopRequested, options.allowNoKey);
  report.probeSearched = probed && !options.keyText.empty();
  if (!judged) return fail(judged.error());
  report.verify = std::move(*judged);
  report.problems.insert(report.problems.begin(), report.verify.problems.begin(), report.verify.problems.end());
  return {};
}

// Everything but the scratch database's claim and its drop.
Status rehearse(const DrillOptions& options, DrillReport& report) {
  const Manifest& manifest = options.archive->manifest();
  const Selection& selection = report.selection;
  report.keyNeeded = needsKey(manifest, selection);
  RestoreOptions restore;
  restore.client = options.client;
  restore.pool = options.pool;
  restore.database = options.database;
  restore.claim = std::string(kClaimCollection);
  restore.archive = options.archive;
  restore.keyHex = options.keyText;
  restore.selection = {.include = options.selection.include, .exclude = options.selection.exclude};
  // One stream of batches, so that the natural order read back is the archived one.
  restore.parallel = 1;
  // The key is judged below, as verify judges it; the rehearsal goes on.
  restore.ignoreKeyMismatch = true;
  restore.onWarning = options.onWarning;
  restore.stopRequested = options.stopRequested;
  restore.onProgress = options.onProgress;
  std::vector<RestoredCollection> restored;
  const auto started = std::chrono::steady_clock::now();
  const Status loaded = backup::restore(restore, restored);
  report.restoreTime = std::chrono::steady_clock::now() - started;
  for (const RestoredCollection& collection : restored) report.documents += collection.documents;
  report.written = !restored.empty();
  if (!loaded) {
    if (loaded.error().is(kErrInterrupted)) return loaded;
    report.restoreFailure = restoreFailure(options, loaded.error());
    report.problems.push_back(report.restoreFailure->text());
    // The key is still judged; the probe has nothing to read.
    return judgeKey(options, report, false);
  }
  report.restored = true;

  const mongo::DatabasePtr database(mongoc_client_get_database(options.client, options.database.c_str()));
  for (const CollectionEntry& entry : manifest.collections.value_or(std::vector<CollectionEntry>{})) {
    if (selection.find(entry.name) == nullptr) continue;
    DrilledCollection check{.name = entry.name};
    if (Status checked = checkOptions(options, database.get(), check, report); !checked) return checked;
    if (Status checked = checkContent(options, entry, check, report); !checked) return checked;
    if (Status checked = checkIndexes(options, entry.name, check, report); !checked) return checked;
    report.collections.push_back(std::move(check));
  }
  for (const std::string& view : manifest.views.value_or(std::vector<std::string>{})) {
    if (selection.find(view) == nullptr) continue;
    // A view holds no documents or indexes of its own: its definition is all.
    DrilledCollection check{.name = view, .view = true, .contentMatched = true, .indexesMatched = true};
    if (Status checked = checkOptions(options, database.get(), check, report); !checked) return checked;
    report.collections.push_back(std::move(check));
  }

  // An archive of nothing restores into a database the server does not list:
  // there is nothing to probe, and no mistyped name to warn of.
  return judgeKey(options, report, !report.collections.empty());
}

}  // namespace

double DrillReport::documentsPerSecond() const {
  const double seconds = restoreTime.count();
  return seconds > 0 ? static_cast<double>(documents) / seconds : 0;
}

std::string drillDatabaseName(std::string_view archived, std::chrono::system_clock::time_point now) {
  const std::string suffix =
      fmt::format("_drill_{}_{}", compactUtcText(std::chrono::floor<std::chrono::seconds>(now)), randomHex(4));
  const std::size_t room = kMaxDatabaseName > suffix.size() ? kMaxDatabaseName - suffix.size() : 0;
  return std::string(archived.substr(0, room)) + suffix;
}

Status drill(const DrillOptions& options, DrillReport& report) {
  report.database = options.database;
  report.kept = options.keep;
  Result<Selection> selection = Selection::of(
      options.archive->manifest(), {.include = options.selection.include, .exclude = options.selection.exclude});
  if (!selection) return fail(selection.error());
  report.selection = std::move(*selection);
  if (report.selection.find(kClaimCollection) != nullptr) {
    return fail(fmt::format("the archive holds a collection named {}, the name a drill claims its scratch database by",
                            kClaimCollection));
  }
  Result<ScratchClaim> claim = ScratchClaim::take(options.client, options.database);
  if (!claim) return fail(claim.error());
  report.claimed = true;
  if (options.onClaim) options.onClaim(true);
  // Whatever ends the rehearsal, an exception included, the scratch
  // database goes.
  const Status rehearsed = guarded([&] { return rehearse(options, report); });
  if (options.keep) return rehearsed;
  const Status dropped = claim->dropDatabase();
  report.dropped = dropped.has_value();
  if (dropped && options.onClaim) options.onClaim(false);
  if (dropped) return rehearsed;
  // Both failures stand: what cut the drill short, or the restore's refusal,
  // and the drop that then failed, which names what is left.
  const Error joined = dropped.error().withCause(Error(kErrScratchLeft).detail(options.database));
  if (!rehearsed) return fail(rehearsed.error().withCause(joined));
  if (report.restoreFailure) return fail(report.restoreFailure->withCause(joined));
  return fail(joined);
}

}  // namespace kelvane::backup
