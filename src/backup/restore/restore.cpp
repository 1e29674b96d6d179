#include "backup/restore.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "backup/restore/collection_create.h"
#include "backup/restore/index_replay.h"
#include "backup/restore/load/insert_pool.h"
#include "backup/restore/load/member_feed.h"
#include "backup/restore/load/mongo_inserter.h"
#include "backup/restore/restore_checks.h"
#include "backup/restore/selection.h"
#include "backup/restore/view_definition.h"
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

// The names the target held before the restore touched it: what --force
// drops first, and so what the account calls dropped. Listed once, as a
// drop's reply cannot tell (servers since MongoDB 7.0 answer a drop of
// nothing with success).
using HeldNames = std::vector<std::string>;

Result<HeldNames> heldNames(const RestoreOptions& options) {
  if (!options.force) return HeldNames{};
  const mongo::DatabasePtr db(mongoc_client_get_database(options.client, options.database.c_str()));
  Result<HeldNames> names = mongo::collectionNames(db.get());
  if (!names) return fail(names.error().context("inspect target"));
  if (!options.claim.empty()) std::erase(*names, options.claim);
  std::ranges::sort(*names);
  return names;
}

// Drops the target's collection of this name if it held one, and says so in
// `change`.
Status dropExisting(mongoc_collection_t* collection, const HeldNames& held, RestoredCollection& change) {
  if (!std::ranges::binary_search(held, change.name)) return {};
  if (Status dropped = dropCollection(collection, change.name); !dropped) return dropped;
  change.dropped = true;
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

// Drops (with --force) and creates the collection on `client`, keeping
// `change` true to what the target holds. Without `create`, its first insert
// makes it.
Status prepareCollection(mongoc_client_t* client, const bson_t* createOptions, bool create, const HeldNames& held,
                         const RestoreOptions& options, RestoredCollection& change) {
  RestoreOptions onThisClient = options;
  onThisClient.client = client;
  const mongo::CollectionPtr collection(
      mongoc_client_get_collection(client, options.database.c_str(), change.name.c_str()));
  if (Status dropped = dropExisting(collection.get(), held, change); !dropped) return dropped;
  if (!create) {
    // Left to its first insert, it counts as made all the same: a failure
    // drops it again, whether or not the server got as far as making it.
    change.state = RestoreState::kCreated;
    return {};
  }
  if (Status created = createAlone(onThisClient, change.name, createOptions); !created) return created;
  // Made, even if without an option it was given: a failure from here on
  // drops it again.
  change.state = RestoreState::kCreated;
  return checkOptionsKept(onThisClient, change.name, createOptions);
}

// The name the collection's members are filed under in the archive.
std::string_view archivedName(const RestoredCollection& change) {
  return change.archivedAs.empty() ? std::string_view(change.name) : std::string_view(change.archivedAs);
}

// The account's entry for a collection or view the restore is about to
// reach, under its name in the target.
RestoredCollection reachedAs(const SelectedName& name) {
  return RestoredCollection{.name = name.target,
                            .view = name.view,
                            .state = RestoreState::kDropped,
                            .archivedAs = name.target == name.archived ? std::string() : name.archived};
}

// The collection's indexes, once every document is in, on the client of the
// thread that sent the last batch.
Status finishCollection(mongoc_client_t* client, const RestoreOptions& options, RestoredCollection& change) {
  change.state = RestoreState::kPartial;  // every document, not yet every index
  RestoreOptions onThisClient = options;
  onThisClient.client = client;
  const mongo::CollectionPtr collection(
      mongoc_client_get_collection(client, options.database.c_str(), change.name.c_str()));
  const Result<ReplayedIndexes> indexes = replayIndexes(collection.get(), archivedName(change), onThisClient);
  if (!indexes) return fail(indexes.error());
  change.indexes = indexes->built;
  change.indexesNotBuilt = indexes->notBuilt;
  // An index that could not be built leaves it partial, though the restore
  // goes on: completed means every index too.
  if (change.indexesNotBuilt.empty()) change.state = RestoreState::kCompleted;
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

// The caller's hooks, called one at a time: index builds warn, and batches
// report, from the pool's threads.
class SerialisedHooks {
 public:
  explicit SerialisedHooks(const RestoreOptions& options) : shared_(options) {
    shared_.onWarning = [this, &options](std::string_view text) {
      const std::lock_guard lock(mutex_);
      if (options.onWarning) options.onWarning(text);
    };
    shared_.onProgress = [this, &options](std::string_view collection, std::int64_t documents) {
      const std::lock_guard lock(mutex_);
      if (options.onProgress) options.onProgress(collection, documents);
    };
  }
  SerialisedHooks(const SerialisedHooks&) = delete;
  SerialisedHooks& operator=(const SerialisedHooks&) = delete;

  // The restore's options with the hooks in their place.
  const RestoreOptions& options() const { return shared_; }

 private:
  std::mutex mutex_;
  RestoreOptions shared_;
};

// A collection member being cut into batches for the pool, on a walk of its
// own through the archive.
struct Feeding {
  Feeding(InsertPool& pool, InsertPool::Id id, std::unique_ptr<ByteSource> source, const CollectionEntry& entry)
      : member(std::move(source)), feed(pool, id, *member, static_cast<std::uint64_t>(entry.bytes), entry.name) {}
  std::unique_ptr<ByteSource> member;
  MemberFeed feed;
};

// Goes forward through the archive and hands each collection member to the
// pool, which makes and loads several at once, each by its own streams.
// `reached` gets an entry for each collection the pass came to, kept true as
// it goes.
class CollectionLoader {
 public:
  CollectionLoader(const RestoreOptions& options, const Selection& selection, const HeldNames& held,
                   std::deque<RestoredCollection>& reached)
      : options_(options),
        selection_(selection),
        held_(held),
        reached_(reached),
        hooks_(options),
        threads_(insertThreads(options)),
        connections_(options.client, options.pool, options.database),
        pool_({.connections = &connections_,
               .threads = threads_,
               .collectionsAtOnce = options.parallelCollections,
               .stopRequested = options.stopRequested}),
        entries_(selectedInArchiveOrder(*options.archive, selection)) {}

  // Loads every collection, and returns the first failure once the pool has
  // stopped; a collection the failed restore made and left empty is dropped
  // again.
  Status run() {
    feedInTurns();
    const Status loaded = pool_.wait();
    if (!loaded) {
      for (RestoredCollection& change : reached_) removeIfEmpty(options_, change);
    }
    return loaded;
  }

 private:
  // A collection longer than a batch is read beside the ones after it, up to
  // as many as load at once, a batch of each in turn: one producer that went
  // through them one by one would fill the queues with the batches of one,
  // which its one ordered stream takes one at a time, while the threads for
  // the others wait.
  void feedInTurns() {
    const std::size_t inTurns = pool_.collectionsAtOnce();
    bool beginning = beginNext();
    while (!feeding_.empty()) {
      std::unique_ptr<Feeding> current = std::move(feeding_.front());
      feeding_.pop_front();
      const MemberFeed::Step step = current->feed.feed();
      // A collection that stopped stops the beginning of more; those begun
      // before it still load to their end.
      if (step == MemberFeed::Step::kStopped) beginning = false;
      // A member done with gives its walk back before the next is opened,
      // which in archive order goes on from it.
      if (step == MemberFeed::Step::kMore) {
        feeding_.push_back(std::move(current));
      } else {
        current.reset();
      }
      if (beginning && (feeding_.empty() || (step == MemberFeed::Step::kMore && feeding_.size() < inTurns))) {
        beginning = beginNext();
      }
    }
  }

  // Begins the next collection and opens its member: false when there is
  // none to begin, or when it or the pool failed first.
  bool beginNext() {
    if (next_ == entries_.size()) return false;
    const CollectionEntry& entry = entries_[next_++];
    if (Status go = checkStop(options_.stopRequested); !go) {
      pool_.halt(go.error());
      return false;
    }
    RestoredCollection& change = reached_.emplace_back(reachedAs(*selection_.find(entry.name)));
    // Nothing once a collection loading beside it has failed: the
    // collections after it stay as they are.
    const std::optional<InsertPool::Id> begun = pool_.begin(loadOf(entry, change));
    if (!begun) {
      reached_.pop_back();
      return false;
    }
    Result<std::unique_ptr<ByteSource>> documents = options_.archive->openCollection(entry.name);
    if (!documents) {
      pool_.fail(*begun, documents.error());
      return false;
    }
    feeding_.push_back(std::make_unique<Feeding>(pool_, *begun, std::move(*documents), entry));
    return true;
  }

  // How the pool makes, fills and finishes the collection, keeping `change`
  // true to what the target holds.
  CollectionLoad loadOf(const CollectionEntry& entry, RestoredCollection& change) const {
    const bson_t* createOptions = options_.archive->createOptions(entry.name);
    // A collection with documents and the server's default options is made
    // by its first insert, as the server would make it anyway: one round trip
    // less each. One with options is created with them before any document
    // goes in, and an empty one so that it exists afterwards.
    const bool create = createOptions != nullptr || entry.documents == 0;
    const RestoreOptions& shared = hooks_.options();
    return {
        .name = change.name,
        .streams = isCapped(createOptions) ? 1 : std::min(options_.parallel, threads_),
        .onInserted =
            [&shared, &change](std::int64_t inserted) {
              change.documents = inserted;
              change.state = RestoreState::kPartial;
              shared.onProgress(change.name, inserted);
            },
        .prepare =
            [&shared, &held = held_, &change, createOptions, create](BatchInserter& connection) {
              return prepareCollection(connection.client(), createOptions, create, held, shared, change);
            },
        .finish = [&shared, &change](
                      BatchInserter& connection) { return finishCollection(connection.client(), shared, change); },
    };
  }

  static std::vector<CollectionEntry> selectedInArchiveOrder(const ArchiveReader& archive, const Selection& selection) {
    std::vector<CollectionEntry> entries = archive.collectionsInArchiveOrder();
    std::erase_if(entries, [&](const CollectionEntry& entry) { return selection.find(entry.name) == nullptr; });
    return entries;
  }

  const RestoreOptions& options_;
  const Selection& selection_;
  const HeldNames& held_;
  std::deque<RestoredCollection>& reached_;
  // Declared before the pool, whose threads use them until it is gone.
  SerialisedHooks hooks_;
  std::size_t threads_;
  MongoConnections connections_;
  InsertPool pool_;
  std::vector<CollectionEntry> entries_;
  std::size_t next_ = 0;
  // Declared after the pool, as each feeds it.
  std::deque<std::unique_ptr<Feeding>> feeding_;
};

Status loadCollections(const RestoreOptions& options, const Selection& selection, const HeldNames& held,
                       std::deque<RestoredCollection>& reached) {
  CollectionLoader loader(options, selection, held, reached);
  return loader.run();
}

// The target's collection and view names as they stand now.
Result<std::vector<std::string>> targetNames(const RestoreOptions& options) {
  const mongo::DatabasePtr db(mongoc_client_get_database(options.client, options.database.c_str()));
  Result<std::vector<std::string>> names = mongo::collectionNames(db.get());
  if (!names) return fail(names.error().context("inspect target"));
  return names;
}

// A subset may leave a view without what it reads: a source that is neither
// restored nor in the target, or a stage naming a collection restored under
// another name, which the view then no longer reads.
void warnAboutSources(const RestoreOptions& options, const SelectedName& view, const ViewDefinition& definition,
                      const Selection& selection, const std::vector<std::string>& present) {
  if (selection.whole()) return;
  const auto missing = [&](const std::string& source) {
    return selection.find(source) == nullptr && std::ranges::find(present, source) == present.end();
  };
  if (!definition.viewOn().empty() && missing(definition.viewOn())) {
    options.warn("view {} is on {}, which this restore does not bring and {} does not hold", view.target,
                 definition.viewOn(), options.database);
  }
  for (const StageSource& source : definition.stageSources()) {
    if (missing(source.collection)) {
      options.warn("view {} reads {} in its {} stage, which this restore does not bring and {} does not hold",
                   view.target, source.collection, source.stage, options.database);
    } else if (const std::string target = selection.targetOf(source.collection); target != source.collection) {
      options.warn("view {} reads {} in its {} stage, restored as {}: the stage is not rewritten", view.target,
                   source.collection, source.stage, target);
    }
  }
}

// Views read from collections, so they come after every collection.
Status restoreView(const ViewDefinition& definition, const HeldNames& held, const RestoreOptions& options,
                   RestoredCollection& change) {
  const mongo::CollectionPtr view(
      mongoc_client_get_collection(options.client, options.database.c_str(), change.name.c_str()));
  if (Status dropped = dropExisting(view.get(), held, change); !dropped) return dropped;
  // The checking pass has refused a view without a definition.
  if (Status created = createCollection(options, change.name, definition.options()); !created) return created;
  change.state = RestoreState::kCompleted;
  return {};
}

Status restoreViews(const RestoreOptions& options, const Selection& selection, const HeldNames& held,
                    std::deque<RestoredCollection>& reached) {
  Result<std::vector<std::string>> present = targetNames(options);
  if (!present) return fail(present.error());
  for (const SelectedName& name : selection.names()) {
    if (!name.view) continue;
    if (Status go = checkStop(options.stopRequested); !go) return go;
    ViewDefinition definition(options.archive->createOptions(name.archived));
    definition.follow(selection);
    warnAboutSources(options, name, definition, selection, *present);
    RestoredCollection& change = reached.emplace_back(reachedAs(name));
    if (Status restored = restoreView(definition, held, options, change); !restored) return restored;
  }
  return {};
}

}  // namespace

Status restore(const RestoreOptions& options, std::vector<RestoredCollection>& changed) {
  if (Status status = checkTargetName(options.database); !status) return status;
  const Manifest manifest = options.archive->manifest();
  const Result<Selection> selection = Selection::of(manifest, options.selection);
  if (!selection) return fail(selection.error());
  if (Status status = checkBeforeWriting(options, manifest, *selection); !status) return status;

  const Result<HeldNames> held = heldNames(options);
  if (!held) return fail(held.error());
  std::deque<RestoredCollection> reached;
  Status status = loadCollections(options, *selection, *held, reached);
  if (status) status = restoreViews(options, *selection, *held, reached);
  // What was never there and was not made stays out of the account.
  for (RestoredCollection& change : reached) {
    if (change.state != RestoreState::kDropped || change.dropped) changed.push_back(std::move(change));
  }
  return status;
}

}  // namespace kelvane::backup
