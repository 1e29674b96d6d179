#pragma once

#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive_reader.h"
#include "support/error/cancel.h"
#include "support/error/error.h"

namespace kelvane::backup {

extern const Sentinel kErrKeyOpensNothing;  // "KEY_ENCRYPTION_KEY opens none of the database's ciphertext"

// A collection in which the live probe found an envelope, and whether the key
// in hand opened it.
struct ProbedCollection {
  std::string name;
  bool decrypted = false;
  friend bool operator==(const ProbedCollection&, const ProbedCollection&) = default;
};

// The names of the probed collections the key opened (`decrypted`) or did not.
std::vector<std::string> probedNames(const std::vector<ProbedCollection>& probes, bool decrypted);

// What verify found. The problems are the findings that stand against restoring.
struct VerifyReport {
  std::optional<std::string> archiveFingerprint;
  std::optional<std::string> yourFingerprint;
  bool keyMatch = false;
  // One envelope of each collection that holds any, in the probe's order: a
  // key rotation left half done opens some and not others.
  std::vector<ProbedCollection> probes;
  bool probed = false;          // an envelope was found and tried
  std::string probeCollection;  // the first collection the key does not open, else the first tried
  bool probeDecrypted = false;  // every envelope tried opened
  bool databaseEmpty = false;   // the database named holds no collections, so nothing was probed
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

// The live probe alone: in each collection of the control plane that holds
// ciphertext, in the probe's order, the first envelope found, tried with the
// key (the trimmed key text). Empty when the database stores no ciphertext
// yet. An error means the search was cut short.
Result<std::vector<ProbedCollection>> probeCiphertext(mongoc_client_t* client, std::string_view database,
                                                      std::string_view keyText, const StopHook& stop = {});

// A backup's judgement of what the probe found before it writes, so that the
// fingerprint an archive records is of a key that opens its data: a key that
// opens none of it is refused (kErrKeyOpensNothing, naming the collections
// and the fix), one that opens only some is a warning naming the others.
Status judgeBackupKey(const std::vector<ProbedCollection>& probes, std::string_view database,
                      const std::function<void(std::string_view)>& onWarning);

}  // namespace kelvane::backup
