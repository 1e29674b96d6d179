#pragma once

#include <mongoc/mongoc.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mongo/handles.h"

namespace kelvane::testing {

// Records every command a client starts, through the client library's
// monitoring callbacks, for tests that count or read what reached the server.
class CommandLog {
 public:
  struct Command {
    std::string name;
    mongo::BsonPtr body;
    std::thread::id thread;  // that sent it
  };

  explicit CommandLog(mongoc_client_t* client) : client_(client) {
    mongoc_apm_callbacks_t* callbacks = newCallbacks();
    mongoc_client_set_apm_callbacks(client_, callbacks, this);
    mongoc_apm_callbacks_destroy(callbacks);
  }
  // The commands of every client of a pool, from any thread. A pool takes its
  // callbacks once, before its first client, and keeps them: the log must
  // outlive the pool.
  explicit CommandLog(mongoc_client_pool_t* pool) {
    mongoc_apm_callbacks_t* callbacks = newCallbacks();
    mongoc_client_pool_set_apm_callbacks(pool, callbacks, this);
    mongoc_apm_callbacks_destroy(callbacks);
  }
  ~CommandLog() {
    if (client_ != nullptr) mongoc_client_set_apm_callbacks(client_, nullptr, nullptr);
  }
  CommandLog(const CommandLog&) = delete;
  CommandLog& operator=(const CommandLog&) = delete;

  // Read once the commands of interest have returned.
  std::vector<const Command*> named(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    std::vector<const Command*> found;
    for (const Command& command : commands_) {
      if (command.name == name) found.push_back(&command);
    }
    return found;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    commands_.clear();
  }

 private:
  static mongoc_apm_callbacks_t* newCallbacks() {
    mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
    mongoc_apm_set_command_started_cb(callbacks, &CommandLog::started);
    return callbacks;
  }

  static void started(const mongoc_apm_command_started_t* event) {
    auto* log = static_cast<CommandLog*>(mongoc_apm_command_started_get_context(event));
    const std::lock_guard lock(log->mutex_);
    log->commands_.push_back({mongoc_apm_command_started_get_command_name(event),
                              mongo::BsonPtr(bson_copy(mongoc_apm_command_started_get_command(event))),
                              std::this_thread::get_id()});
  }

  mongoc_client_t* client_ = nullptr;
  mutable std::mutex mutex_;
  std::deque<Command> commands_;  // stable addresses for what named returns
};

// The number of elements of the array field `field` of `document`, or -1.
inline int arrayLength(const bson_t* document, const char* field) {
  bson_iter_t iter;
  bson_iter_t child;
  if (!bson_iter_init_find(&iter, document, field) || !BSON_ITER_HOLDS_ARRAY(&iter) ||
      !bson_iter_recurse(&iter, &child)) {
    return -1;
  }
  int count = 0;
  while (bson_iter_next(&child)) ++count;
  return count;
}

}  // namespace kelvane::testing
