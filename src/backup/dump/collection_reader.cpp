#include "backup/dump/collection_reader.h"

namespace kelvane::backup {

Result<CollectionReader> CollectionReader::open(mongoc_client_t* client, bool snapshotWanted) {
  bson_error_t error{};
  mongoc_server_description_t* server =
      mongoc_client_select_server(client, false, mongoc_client_get_read_prefs(client), &error);
  if (server == nullptr) return fail(mongo::toError(error).context("select a server to read from"));
  const std::uint32_t serverId = mongoc_server_description_id(server);
  const bool offered = offersSnapshotReads(*mongoc_server_description_hello_response(server));
  mongoc_server_description_destroy(server);

  // Causal consistency would add an afterClusterTime of its own to the read
  // concern, which a read at a cluster time refuses.
  mongoc_session_opt_t* sessionOptions = mongoc_session_opts_new();
  mongoc_session_opts_set_causal_consistency(sessionOptions, false);
  std::unique_ptr<mongoc_client_session_t, SessionDeleter> session(
      mongoc_client_start_session(client, sessionOptions, &error));
  mongoc_session_opts_destroy(sessionOptions);
  // A server without sessions ties no cursor to one, and offers no snapshot
  // reads either; its finds go without.
  const bool sessionsUnsupported =
      error.domain == MONGOC_ERROR_CLIENT && error.code == MONGOC_ERROR_CLIENT_SESSION_FAILURE;
  if (!session && !sessionsUnsupported) return fail(mongo::toError(error).context("start a session"));
  return CollectionReader(client, std::move(session), serverId, snapshotWanted && offered && session);
}

Status CollectionReader::appendOptions(bson_t& opts) const {
  BSON_APPEND_INT32(&opts, "serverId", static_cast<std::int32_t>(serverId_));
  if (!session_) return {};
  bson_error_t error{};
  if (!mongoc_client_session_append(session_.get(), &opts, &error)) return fail(mongo::toError(error));
  return {};
}

Result<mongo::CursorPtr> CollectionReader::find(mongoc_database_t* database, const std::string& name,
                                                std::int32_t batchSize) {
  while (true) {
    mongo::Document command;
    BSON_APPEND_UTF8(command.get(), "find", name.c_str());
    const mongo::Document filter;
    BSON_APPEND_DOCUMENT(command.get(), "filter", filter.get());
    if (batchSize > 0) BSON_APPEND_INT32(command.get(), "batchSize", batchSize);
    reads_.appendReadConcern(*command.get());
    mongo::Document opts;
    if (Status appended = appendOptions(*opts.get()); !appended) return fail(appended.error());

    bson_t reply;  // always initialised by the command
    bson_error_t error{};
    const bool sent = mongoc_database_command_with_opts(
        database, command.get(), mongoc_database_get_read_prefs(database), opts.get(), &reply, &error);
    const Result<bool> again = reads_.take(reply, sent ? nullptr : &error);
    if (!sent || !again) {
      bson_destroy(&reply);
      if (!again) return fail(again.error());
      continue;  // refused a snapshot: the same find, reading the latest data
    }
    // The cursor takes the reply, its first batch included; its getMores ask
    // for the same batch size (which the command's options would have added
    // to the find a second time).
    mongo::Document cursorOpts;
    bson_concat(cursorOpts.get(), opts.get());
    if (batchSize > 0) BSON_APPEND_INT32(cursorOpts.get(), "batchSize", batchSize);
    return mongo::CursorPtr(mongoc_cursor_new_from_command_reply_with_opts(client_, &reply, cursorOpts.get()));
  }
}

}  // namespace kelvane::backup
