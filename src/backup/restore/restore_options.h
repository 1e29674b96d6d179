#pragma once

#include <mongoc/mongoc.h>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "backup/archive_reader.h"
#include "backup/restore/selection.h"
#include "support/error/cancel.h"

namespace kelvane::backup {

// What a restore is given. The clients and the archive are borrowed; the
// restore reads the archive's collections again as it loads them.
struct RestoreOptions {
  // Runs the checks, drops and index builds, and the inserts of one worker.
  mongoc_client_t* client = nullptr;
  // Lends each insert worker a client of its own when there are several;
  // `client` is best one of its clients, so that their settings agree.
  mongoc_client_pool_t* pool = nullptr;
  std::string database;
  // A collection of the target the restore counts as absent and never
  // touches: the claim a drill holds on its scratch database. Empty for none.
  std::string claim;
  ArchiveReader* archive = nullptr;
  // Accept a target that holds collections, and drop each archived collection
  // before loading it.
  bool force = false;
  // With rules, only the selected names are checked, dropped and loaded:
  // every other collection of the target is left as it is.
  SelectionRules selection{};
  std::string keyHex;
  bool ignoreKeyMismatch = false;
  // Batches of one collection inserted at once, unordered when more than
  // one; a capped collection always gets one.
  std::size_t parallel = 1;
  // Collections loaded at once, each by its own `parallel` batches. The
  // threads that send them, no more than the pool's maxPoolSize less one (for
  // `client`), serve one collection after another; without a pool, or with
  // one batch at a time overall, the caller's thread sends them.
  std::size_t parallelCollections = 1;
  // Receives each warning, one text without a line break; absent drops them.
  // Calls never overlap.
  std::function<void(std::string_view)> onWarning;
  // Receives, instead, each warning of a risk the caller chose to take (a key
  // mismatch passed over), which even a quiet run prints; absent, they go to
  // onWarning.
  std::function<void(std::string_view)> onRiskTaken;
  // Receives what the operator should be told that is no risk (what a
  // subset leaves as it is, a key not needed); absent drops it.
  std::function<void(std::string_view)> onNote;
  // Told once the checks have passed and the warnings about the archive are
  // given, before the version gap's and before anything is touched: where the
  // caller says what the restore does not bring back.
  std::function<void()> onChecked;
  // Asked before each insert batch and each collection, from any thread; a
  // stop ends the restore with kErrInterrupted once the batches in flight are
  // done.
  StopHook stopRequested;
  // Told after each batch the collection's documents inserted so far, from
  // the thread that inserted it; calls never overlap, for all collections.
  std::function<void(std::string_view collection, std::int64_t documents)> onProgress;

  template <typename... Args>
  void note(fmt::format_string<Args...> format, Args&&... args) const {
    if (onNote) onNote(fmt::format(format, std::forward<Args>(args)...));
  }

  template <typename... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) const {
    if (onWarning) onWarning(fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void warnRiskTaken(fmt::format_string<Args...> format, Args&&... args) const {
    const std::function<void(std::string_view)>& to = onRiskTaken ? onRiskTaken : onWarning;
    if (to) to(fmt::format(format, std::forward<Args>(args)...));
  }
};

}  // namespace kelvane::backup
