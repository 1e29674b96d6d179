#include "backup/restore.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "backup/restore/collection_create.h"
#include "backup/restore/index_replay.h"
#include "backup/restore/load/insert_documents.h"
#include "backup/restore/load/insert_pool.h"
#include "backup/restore/restore_checks.h"
#include "mongo/collection_names.h"
#include "mongo/handles.h"
#include "mongo/namespace_not_found.h"

namespace kelvane::backup {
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

// The insert threads that can run at once. `client` keeps one of the pool's
// clients for the whole restore, so a thread beyond the pool's size less one
// would wait for a client forever.
std::size_t insertThreads(const RestoreOptions& options) {
  const std::size_t wanted =
      std::max<std::size_t>(options.parallel, 1) * std::max<std::size_t>(options.parallelCollections, 1);
  if (options.pool == nullptr || wanted <= 1) return 1;
  const std::int32_t poolSize = mongoc_uri_get_option_as_int32(mongoc_client_get_uri(options.client),
                                                               MONGOC_URI_MAXPOOLSIZE, kDefaultMaxPoolSize);
  const std::size_t spare = poolSize > 1 ? static_cast<std::size_t>(poolSize) - 1 : 1;
  return std::min(wanted, spare);
}

// A capped collection's natural order decides which documents the next insert
// evicts and what a tailable cursor reads, so it is always loaded in order.
bool isCapped(const bson_t* createOptions) {
  bson_iter_t capped;
  return createOptions != nullptr && bson_iter_init_find(&capped, createOptions, "capped") &&
         bson_iter_as_bool(&capped);
}

// Drops (with --force) and creates the collection, keeping `change` true to
// what the target holds; returns the options it was created with (null for
// the server's defaults).
Result<const bson_t*> prepareCollection(const CollectionEntry& entry, const RestoreOptions& options,
                                        RestoredCollection& change) {
  const mongo::CollectionPtr collection(
      mongoc_client_get_collection(options.client, options.database.c_str(), entry.name.c_str()));
  if (options.force) {
    if (Status dropped = dropExisting(collection.get(), options, change); !dropped) return fail(dropped.error());
  }
  // Created before loading, so that an empty collection exists afterwards and
  // every document goes into a collection with its archived options.
  const bson_t* createOptions = options.archive->createOptions(entry.name);
  if (Status created = createCollection(options, entry.name, createOptions); !created) return fail(created.error());
  change.state = RestoreState::kCreated;
  return createOptions;
}

// The collection's indexes, once every document is in, on the client of the
// thread that sent the last batch.
Status finishCollection(mongoc_client_t* client, const RestoreOptions& options, RestoredCollection& change) {
  change.state = RestoreState::kPartial;  // every document, not yet every index
  RestoreOptions onThisClient = options;
  onThisClient.client = client;
  const mongo::CollectionPtr collection(
      mongoc_client_get_collection(client, options.database.c_str(), change.name.c_str()));
  const Result<int> indexes = replayIndexes(collection.get(), change.name, onThisClient);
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

// Goes forward through the archive and hands each collection member to the
// pool, which loads several at once, each by its own streams. `reached` gets
// an entry for each collection the pass came to, kept true as it goes.
Status loadCollections(const RestoreOptions& options, std::deque<RestoredCollection>& reached) {
  // Index builds warn, and batches report, from the pool's threads: the
  // caller's hooks are called one at a time.
  std::mutex callbacks;
  RestoreOptions shared = options;
  shared.onWarning = [&callbacks, &options](std::string_view text) {
    const std::lock_guard lock(callbacks);
    if (options.onWarning) options.onWarning(text);
  };
  shared.onProgress = [&callbacks, &options](std::string_view collection, std::int64_t documents) {
    const std::lock_guard lock(callbacks);
    if (options.onProgress) options.onProgress(collection, documents);
  };
  const std::size_t threads = insertThreads(options);
  InsertPool pool({.client = options.client,
                   .pool = options.pool,
                   .database = options.database,
                   .threads = threads,
                   .collectionsAtOnce = options.parallelCollections,
                   .stopRequested = options.stopRequested});
  for (const CollectionEntry& entry : options.archive->collectionsInArchiveOrder()) {
    if (Status go = checkStop(options.stopRequested); !go) {
      pool.halt(go.error());
      break;
    }
    RestoredCollection& change =
        reached.emplace_back(RestoredCollection{.name = entry.name, .state = RestoreState::kDropped});
    CollectionLoad load{
        .name = entry.name,
        .onInserted =
            [&shared, &change](std::int64_t inserted) {
              change.documents = inserted;
              change.state = RestoreState::kPartial;
              shared.onProgress(change.name, inserted);
            },
        .finish = [&shared, &change](mongoc_client_t* client) { return finishCollection(client, shared, change); },
    };
    // Nothing once a collection loading beside it has failed: the
    // collections after it stay as they are.
    const std::optional<InsertPool::Id> begun = pool.begin(std::move(load));
    if (!begun) {
      reached.pop_back();
      break;
    }
    const InsertPool::Id id = *begun;
    const Result<const bson_t*> createOptions = prepareCollection(entry, options, change);
    if (!createOptions) {
      pool.fail(id, createOptions.error());
      break;
    }
    pool.setStreams(id, isCapped(*createOptions) ? 1 : std::min(options.parallel, threads));
    Result<std::unique_ptr<ByteSource>> documents = options.archive->openCollection(entry.name);
    if (!documents) {
      pool.fail(id, documents.error());
      break;
    }
    if (!loadMember(pool, id, **documents, static_cast<std::uint64_t>(entry.bytes), entry.name)) break;
  }
  const Status loaded = pool.wait();
  if (!loaded) {
    for (RestoredCollection& change : reached) removeIfEmpty(options, change);
  }
  return loaded;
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

Status restoreViews(const RestoreOptions& options, const std::vector<std::string>& views,
                    std::deque<RestoredCollection>& reached) {
  for (const std::string& name : views) {
    if (Status go = checkStop(options.stopRequested); !go) return go;
    RestoredCollection& change =
        reached.emplace_back(RestoredCollection{.name = name, .view = true, .state = RestoreState::kDropped});
    if (Status restored = restoreView(name, options, change); !restored) return restored;
  }
  return {};
}

}  // namespace

Status restore(const RestoreOptions& options, std::vector<RestoredCollection>& changed) {
  const Manifest manifest = options.archive->manifest();
  if (Status status = checkKey(options, manifest); !status) return status;
  if (Status status = checkTarget(options); !status) return status;
  if (Status status = warnLeftovers(options, manifest); !status) return status;
  if (Status status = warnExcluded(options, manifest); !status) return status;
  if (options.onChecked) options.onChecked();
  if (Status status = warnVersionGap(options, manifest); !status) return status;

  std::deque<RestoredCollection> reached;
  Status status = loadCollections(options, reached);
  if (status && manifest.views) status = restoreViews(options, *manifest.views, reached);
  // What was never there and was not made stays out of the account.
  for (RestoredCollection& change : reached) {
    if (change.state != RestoreState::kDropped || change.dropped) changed.push_back(std::move(change));
  }
  return status;
}

}  // namespace kelvane::backup
