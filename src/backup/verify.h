#pragma once

#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive_reader.h"
#include "support/error/cancel.h"
#include "support/error/error.h"

namespace kelvane::backup {

// What verify found. The problems are the findings that stand against restoring.
struct VerifyReport {
  std::optional<std::string> archiveFingerprint;
  std::optional<std::string> yourFingerprint;
  bool keyMatch = false;
  bool probed = false;  // an envelope was found and tried
  std::string probeCollection;
  bool probeDecrypted = false;
  bool databaseEmpty = false;  // the database named holds no collections, so nothing was probed
  // Neither the archive nor the environment names a key, and the caller
  // accepts that for a deployment that stores no ciphertext.
  bool keylessAccepted = false;
  std::vector<std::string> problems;

  bool passed() const { return problems.empty(); }

  template <typename... Args>
  void addProblem(fmt::format_string<Args...> format, Args&&... args) {
    problems.push_back(fmt::format(format, std::forward<Args>(args)...));
  }
};

// Judges an opened archive against the key in hand (the trimmed key text, may
// be empty) and, given a client and a database name, proves the key on one
// encrypted value stored there. Only the manifest of the archive is read; the
// client is borrowed. An error means the verification was cut short; `stop`
// is asked before each document the probe reads. `allowNoKey` passes an
// archive that records no key when the key text is empty too.
Result<VerifyReport> verify(const ArchiveReader& archive, std::string_view keyText, mongoc_client_t* client,
                            std::string_view database, const StopHook& stop = {}, bool allowNoKey = false);

}  // namespace kelvane::backup
