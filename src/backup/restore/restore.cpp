#include "backup/restore.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "backup/restore/collection_create.h"
#include "backup/restore/index_replay.h"
#include "backup/restore/load/document_batches.h"
#include "backup/restore/load/insert_documents.h"
#include "backup/restore/restore_checks.h"
#include "mongo/collection_names.h"
#include "mongo/handles.h"
#include "mongo/namespace_not_found.h"

namespace kelvane::backup {

const std::string_view kRedisNotRestored =
    "Redis is not restored. Sessions are the only state it holds, so everyone signs in again.";

namespace {

Status dropCollection(mongoc_collection_t* collection, std::string_view name) {
  bson_error_t error;
  // A collection that is not there is as dropped as it gets.
  if (mongoc_collection_drop_with_opts(collection, nullptr, &error) || mongo::isNamespaceNotFound(error)) return {};
  return fail(mongo::toError(error).context(fmt::format("drop {}", name)));
}

// Drops the target's collection of this name, if it holds one, and says so in
// `change`. The drop's reply cannot tell: servers since MongoDB 7.0 answer a
// drop of nothing with success.
Status dropExisting(mongoc_collection_t* collection, const RestoreOptions& options, RestoredCollection& change) {
  const mongo::DatabasePtr db(mongoc_client_get_database(options.client, options.database.c_str()));
  const Result<std::vector<std::string>> names = mongo::collectionNames(db.get());
  if (!names) return fail(names.error().context("inspect target"));
  if (Status dropped = dropCollection(collection, change.name); !dropped) return dropped;
  change.dropped = std::ranges::find(*names, change.name) != names->end();
  return {};
}

// The library's default for a connection string without maxPoolSize.
constexpr std::int32_t kDefaultMaxPoolSize = 100;

// The insert workers that can run at once. `client` keeps one of the pool's
// clients for the whole restore, so a worker beyond the pool's size less one
// would wait for a client forever.
std::size_t insertWorkers(const RestoreOptions& options) {
  if (options.pool == nullptr || options.parallel <= 1) return 1;
  const std::int32_t poolSize = mongoc_uri_get_option_as_int32(mongoc_client_get_uri(options.client),
                                                               MONGOC_URI_MAXPOOLSIZE, kDefaultMaxPoolSize);
  const std::size_t spare = poolSize > 1 ? static_cast<std::size_t>(poolSize) - 1 : 1;
  return std::min(options.parallel, spare);
}

// A capped collection's natural order decides which documents the next insert
// evicts and what a tailable cursor reads, so it is always loaded in order.
bool isCapped(const bson_t* createOptions) {
  bson_iter_t capped;
  return createOptions != nullptr && bson_iter_init_find(&capped, createOptions, "capped") &&
         bson_iter_as_bool(&capped);
}

// Restores one collection, keeping `change` true to what the target holds at
// every step, so that a failure part way leaves an honest account.
Status restoreCollection(const CollectionEntry& entry, const RestoreOptions& options, std::size_t workers,
                         RestoredCollection& change) {
  const mongo::CollectionPtr collection(
      mongoc_client_get_collection(options.client, options.database.c_str(), entry.name.c_str()));
  if (options.force) {
    if (Status dropped = dropExisting(collection.get(), options, change); !dropped) return dropped;
  }
  // Created before loading, so that an empty collection exists afterwards and
  // every document goes into a collection with its archived options.
  const bson_t* createOptions = options.archive->createOptions(entry.name);
  if (Status created = createCollection(options, entry.name, createOptions); !created) return created;
  change.state = RestoreState::kCreated;

  const InsertTarget target{.client = options.client,
                            .pool = options.pool,
                            .database = options.database,
                            .collection = entry.name,
                            .workers = isCapped(createOptions) ? 1 : workers};
  const Result<std::int64_t> loaded = insertDocuments(target, entry, options, [&change](std::int64_t inserted) {
    change.documents = inserted;
    if (inserted > 0) change.state = RestoreState::kPartial;
  });
  if (!loaded) return fail(loaded.error());
  change.documents = *loaded;
  change.state = RestoreState::kPartial;
  const Result<int> indexes = replayIndexes(collection.get(), entry.name, options);
  if (!indexes) return fail(indexes.error());
  change.indexes = *indexes;
  change.state = RestoreState::kCompleted;
  return {};
}

// A collection the failed restore created and put nothing into is dropped
// again: an empty collection in its place would read as restored.
void removeIfEmpty(const RestoreOptions& options, RestoredCollection& change) {
  if (change.state != RestoreState::kCreated || change.view) return;
  const mongo::CollectionPtr collection(
      mongoc_client_get_collection(options.client, options.database.c_str(), change.name.c_str()));
  if (dropCollection(collection.get(), change.name)) change.state = RestoreState::kDropped;
}

// Views read from collections, so they come after every collection.
Status restoreView(const std::string& name, const RestoreOptions& options, RestoredCollection& change) {
  const mongo::CollectionPtr view(mongoc_client_get_collection(options.client, options.database.c_str(), name.c_str()));
  if (options.force) {
    if (Status dropped = dropExisting(view.get(), options, change); !dropped) return dropped;
  }
  // The checking pass has refused a view without a definition.
  if (Status created = createCollection(options, name, options.archive->createOptions(name)); !created) return created;
  change.state = RestoreState::kCompleted;
  return {};
}

// Runs one step on a fresh entry of `changed`, which stays only when the step
// changed the target.
template <typename Step>
Status changeOne(const RestoreOptions& options, std::vector<RestoredCollection>& changed, std::string name, bool view,
                 Step step) {
  changed.push_back(RestoredCollection{.name = std::move(name), .view = view, .state = RestoreState::kDropped});
  Status status = step(changed.back());
  RestoredCollection& change = changed.back();
  if (!status) removeIfEmpty(options, change);
  if (change.state == RestoreState::kDropped && !change.dropped) changed.pop_back();
  return status;
}

}  // namespace

Status restore(const RestoreOptions& options, std::vector<RestoredCollection>& changed) {
  const Manifest manifest = options.archive->manifest();
  if (Status status = checkKey(options, manifest); !status) return status;
  if (Status status = checkTarget(options); !status) return status;
  if (Status status = warnLeftovers(options, manifest); !status) return status;
  if (manifest.excluded && !manifest.excluded->empty()) {
    options.warn("this archive excluded {}; those collections will be empty after the restore",
                 fmt::join(*manifest.excluded, ", "));
  }
  options.warn("{}", kRedisNotRestored);
  if (Status status = warnVersionGap(options, manifest); !status) return status;

  const std::size_t workers = insertWorkers(options);
  for (const CollectionEntry& entry : manifest.collections.value_or(std::vector<CollectionEntry>{})) {
    if (Status go = checkStop(options.stopRequested); !go) return go;
    const Status restored = changeOne(options, changed, entry.name, false, [&](RestoredCollection& change) {
      return restoreCollection(entry, options, workers, change);
    });
    if (!restored) return restored;
  }
  if (!manifest.views) return {};
  for (const std::string& name : *manifest.views) {
    if (Status go = checkStop(options.stopRequested); !go) return go;
    const Status restored = changeOne(options, changed, name, true,
                                      [&](RestoredCollection& change) { return restoreView(name, options, change); });
    if (!restored) return restored;
  }
  return {};
}

}  // namespace kelvane::backup
