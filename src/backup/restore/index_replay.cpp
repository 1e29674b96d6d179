/*
 * Replays index specifications onto a restored collection, one createIndexes command each, in the
 * order given. The entry that takes a collection name fetches its specifications from the archive
 * and hands them to the loop shared with callers that already hold some. That loop turns each
 * outcome into a count, a warning with a name, or the failure of the whole call.
 */
#include "backup/restore/index_replay.h"

#include <fmt/format.h>

#include "backup/archive/member_formats/index_spec.h"
#include "backup/restore.h"
#include "mongo/handles.h"

namespace kelvane::backup {

const Sentinel kErrIndexBuild{"index could not be built on the restored data"};

namespace {

Status createIndex(mongoc_collection_t* collection, const IndexSpec& index, const RestoreOptions& options) {
  mongo::Document command;
  BSON_APPEND_UTF8(command.get(), "createIndexes", mongoc_collection_get_name(collection));
  bson_t indexes;
  BSON_APPEND_ARRAY_BEGIN(command.get(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT(&indexes, "0", index.spec.get());
  // The array must be closed before `command` is sent, since libbson completes the parent's
  // lengths only here.
  bson_append_array_end(command.get(), &indexes);

  mongo::DatabasePtr db(mongoc_client_get_database(options.client, options.database.c_str()));
  // The command goes as built: the write path would add the connection
  // string's write concern, so the handle gets the server's default instead.
  // The write path stays for what it reads from the reply, a write concern
  // error among it.
  mongoc_write_concern_t* serverDefault = mongoc_write_concern_new();
  mongoc_database_set_write_concern(db.get(), serverDefault);
  // The database handle keeps its own copy, so this one can go before the command runs.
  mongoc_write_concern_destroy(serverDefault);
  bson_error_t error;
  if (!mongoc_database_write_command_with_opts(db.get(), command.get(), nullptr, nullptr, &error)) {
    return fail(mongo::toError(error));
  }
  return {};
}

}  // namespace

Result<ReplayedIndexes> replayIndexes(mongoc_collection_t* collection, std::string_view name,
                                      const RestoreOptions& options) {
  return replayIndexSpecs(collection, name, options.archive->indexSpecs(name), options);
}

Result<ReplayedIndexes> replayIndexSpecs(mongoc_collection_t* collection, std::string_view name,
                                         std::span<const IndexSpec> indexes, const RestoreOptions& options) {
  ReplayedIndexes replayed;
  for (const IndexSpec& index : indexes) {
    // A skipped specification counts in neither `built` nor `notBuilt`, so the two may add up to
    // less than the span's size.
    if (!index.create) continue;
    const Status status = createIndex(collection, index, options);
    if (status) {
      ++replayed.built;
    } else if (index.unique) {
      // Indexes built earlier in the loop stay on the collection, though their count is lost with
      // the error.
      return fail(Error(kErrIndexBuild).detail(fmt::format("{} on {}: {}", index.name, name, status.error().text())));
    } else {
      // Given _id_, a_1 and a non-unique b_1 that the server refuses, the result is `built` 1 and
      // `notBuilt` holding b_1.
      options.warn("index {} on {} was not created: {}", index.name, name, status.error().text());
      replayed.notBuilt.push_back(index.name);
    }
  }
  return replayed;
}

}  // namespace kelvane::backup
