#include "backup/restore.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "backup/restore/collection_create.h"
#include "backup/restore/index_replay.h"
#include "backup/restore/load/insert_documents.h"
#include "backup/restore/restore_checks.h"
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

Result<RestoredCollection> restoreCollection(const CollectionEntry& entry, const RestoreOptions& options,
                                             std::size_t workers) {
  const mongo::CollectionPtr collection(
      mongoc_client_get_collection(options.client, options.database.c_str(), entry.name.c_str()));
  if (options.force) {
    if (Status dropped = dropCollection(collection.get(), entry.name); !dropped) return fail(dropped.error());
  }
  // Created before loading, so that an empty collection exists afterwards and
  // every document goes into a collection with its archived options.
  const Result<std::optional<std::string>> member = options.archive->optionsJson(entry.name);
  if (!member) return fail(member.error().context(fmt::format("read options for {}", entry.name)));
  if (Status created = createCollection(options, entry.name, *member); !created) return fail(created.error());
  const InsertTarget target{.client = options.client,
                            .pool = options.pool,
                            .database = options.database,
                            .collection = entry.name,
                            .workers = workers};
  const Result<std::int64_t> documents = insertDocuments(target, entry, options);
  if (!documents) return fail(documents.error());
  const Result<int> indexes = replayIndexes(collection.get(), entry.name, options);
  if (!indexes) return fail(indexes.error());
  return RestoredCollection{entry.name, *documents, *indexes};
}

}  // namespace

// Views read from collections, so they come after every collection.
Status restoreView(const std::string& name, const RestoreOptions& options) {
  const mongo::CollectionPtr view(mongoc_client_get_collection(options.client, options.database.c_str(), name.c_str()));
  if (options.force) {
    if (Status dropped = dropCollection(view.get(), name); !dropped) return fail(dropped.error());
  }
  const Result<std::optional<std::string>> definition = options.archive->optionsJson(name);
  if (!definition) return fail(definition.error().context(fmt::format("read the definition of view {}", name)));
  if (!*definition || (*definition)->empty()) {
    return fail(fmt::format("view {} has no definition in the archive ({})", name, optionsMember(name)));
  }
  return createCollection(options, name, *definition);
}

Status restore(const RestoreOptions& options, std::vector<RestoredCollection>& restored) {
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
    Result<RestoredCollection> collection = restoreCollection(entry, options, workers);
    if (!collection) return fail(collection.error());
    restored.push_back(std::move(*collection));
  }
  if (!manifest.views) return {};
  for (const std::string& name : *manifest.views) {
    if (Status view = restoreView(name, options); !view) return view;
    restored.push_back(RestoredCollection{.name = name, .view = true});
  }
  return {};
}

}  // namespace kelvane::backup
