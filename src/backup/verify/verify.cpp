/*
 * Checks whether a key fits an archive and a live database. verify() first compares fingerprints,
 * then makes sure the database has collections, and last tries the key on stored ciphertext
 * through probeCiphertext(), which a caller can also run alone and pass to judgeBackupKey(). The
 * probe takes the first envelope-like text of each collection and records whether it opened.
 * Findings against the archive or key gather as problems in the report, while an error is returned
 * only when the work could not be completed.
 */
#include "backup/verify.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <span>
#include <vector>

#include "backup/fingerprint.h"
#include "backup/manifest/ciphertext_fields.h"
#include "cryptobox/cryptobox.h"
#include "mongo/collection_names.h"
#include "mongo/handles.h"
#include "support/text/hex.h"

namespace kelvane::backup {
namespace {

// The shortest envelope, nonce and tag around an empty secret, in hex digits.
constexpr std::size_t kMinEnvelopeDigits = 2 * (cryptobox::kNonceSize + cryptobox::kTagSize);

bool isHex(std::string_view text) { return std::ranges::all_of(text, isHexDigit); }

// Judges by shape alone: a string long enough and made only of hex digits. Whether it truly is an
// envelope shows only when the key is tried on it. The result is a copy, so it outlives the
// cursor's document.
std::optional<std::string> acceptedText(const bson_iter_t& value) {
  if (!BSON_ITER_HOLDS_UTF8(&value)) return std::nullopt;
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&value, &length);
  const std::string_view candidate(text, length);
  if (candidate.size() < kMinEnvelopeDigits || !isHex(candidate)) return std::nullopt;
  return std::string(candidate);
}

// The span points into the buffer of the document being iterated and copies nothing, so it is
// valid only until the cursor moves on.
std::span<const std::uint8_t> documentBytes(const bson_iter_t& value) {
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&value, &length, &data);
  return {data, length};
}

// A text that could be an envelope. Embedded documents are searched to any
// depth, through a list of those still to visit rather than by recursion, so
// that deep nesting cannot exhaust the stack; arrays are not searched.
std::optional<std::string> looksLikeCiphertext(const bson_iter_t& value) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&value)) return acceptedText(value);
  std::vector<std::span<const std::uint8_t>> pending{documentBytes(value)};
  while (!pending.empty()) {
    const std::span<const std::uint8_t> document = pending.back();
    pending.pop_back();
    bson_iter_t it;
    // Bytes that cannot be opened as a document are passed over, and the search goes on with the
    // rest of the list.
    if (!bson_iter_init_from_data(&it, document.data(), document.size())) continue;
    while (bson_iter_next(&it)) {
      if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
        // Embedded documents wait until the current level is done, so a text at this level wins
        // even when it comes later: in {a: {x: T1}, b: T2}, `a` is queued and T2 is returned. Of
        // several queued documents, the last one is visited first.
        pending.push_back(documentBytes(it));
      } else if (std::optional<std::string> text = acceptedText(it)) {
        return text;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> envelopeIn(const bson_t* document, std::span<const std::string_view> fields) {
  for (const std::string_view field : fields) {
    bson_iter_t it;
    // The length is passed along because a string_view need not end in a NUL. A field that is
    // absent, or holds nothing envelope-like, gives way to the next one.
    if (!bson_iter_init_find_w_len(&it, document, field.data(), static_cast<int>(field.size()))) continue;
    if (std::optional<std::string> text = looksLikeCiphertext(it)) return text;
  }
  return std::nullopt;
}

// Only documents holding one of the fields can hold an envelope, so the
// server passes the others over: a large collection without any is not read
// across the network.
void fieldFilter(std::span<const std::string_view> fields, mongo::Document& filter) {
  // For fields a and b this builds {"$or": [{"a": {"$exists": true}}, {"b": {"$exists": true}}]}.
  // `fields` must not be empty, since the server rejects an empty $or. Each nested document has to
  // be ended before its parent is appended to again.
  bson_t any;
  BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &any);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bson_t condition;
    bson_t exists;
    // BSON stores an array as a document keyed by decimal positions: "0", "1" and so on.
    const std::string key = std::to_string(i);
    BSON_APPEND_DOCUMENT_BEGIN(&any, key.c_str(), &condition);
    bson_append_document_begin(&condition, fields[i].data(), static_cast<int>(fields[i].size()), &exists);
    BSON_APPEND_BOOL(&exists, "$exists", true);
    bson_append_document_end(&condition, &exists);
    bson_append_document_end(&any, &condition);
  }
  bson_append_array_end(filter.get(), &any);
}

// The first envelope-like value in the collection's encrypted fields, reading
// the whole collection if need be. Destroying the cursor closes it, on every
// way out.
Result<std::optional<std::string>> findCiphertext(mongoc_client_t* client, const std::string& database,
                                                  const CiphertextCollection& collection, const StopHook& stop) {
  const std::string context = fmt::format("probe {}", collection.name);

  const mongo::CollectionPtr handle(
      mongoc_client_get_collection(client, database.c_str(), std::string(collection.name).c_str()));
  mongo::Document filter;
  fieldFilter(collection.fields, filter);
  const mongo::CursorPtr cursor(mongoc_collection_find_with_opts(handle.get(), filter.get(), nullptr, nullptr));
  const bson_t* document = nullptr;
  bool started = false;
  while (mongoc_cursor_next(cursor.get(), &document)) {
    // Asked for each document and not just once per collection, so that a long scan can be
    // interrupted midway.
    if (Status go = checkStop(stop); !go) return fail(go.error());
    started = true;
    // The structure is checked before any iterator walks the document; with no flags set, keys and
    // text encoding are not judged.
    if (!bson_validate(document, BSON_VALIDATE_NONE, nullptr)) {
      return fail(Error("document is not valid BSON").context(context));
    }
    if (std::optional<std::string> envelope = envelopeIn(document, collection.fields)) return envelope;
  }
  bson_error_t error;
  // mongoc_cursor_next returns false both at the end and on failure. Without this check a broken
  // read would pass for a collection that holds no ciphertext.
  if (mongoc_cursor_error(cursor.get(), &error)) {
    // A failing find is the scan not starting; a later getMore fails the read.
    return started ? fail(mongo::toError(error)) : fail(mongo::toError(error).context(context));
  }
  return std::nullopt;
}

// Every collection decides for itself: one the key does not open fails the
// probe, whatever the others do.
Status probe(VerifyReport& report, std::string_view keyText, mongoc_client_t* client, const std::string& database,
             const StopHook& stop) {
  Result<std::vector<ProbedCollection>> probes = probeCiphertext(client, database, keyText, stop);
  if (!probes) return fail(probes.error());
  report.probes = std::move(*probes);
  // No ciphertext is no finding: `probed` stays false and no problem is added.
  if (report.probes.empty()) return {};
  report.probed = true;
  const std::vector<std::string> failed = probedNames(report.probes, false);
  report.probeDecrypted = failed.empty();
  report.probeCollection = failed.empty() ? report.probes.front().name : failed.front();
  if (failed.empty()) return {};
  const std::vector<std::string> opened = probedNames(report.probes, true);
  // If `keys` opens and `secrets` does not, probeCollection is "secrets", probeDecrypted is false,
  // and the message names `secrets` as failing, though the key works in `keys`.
  report.addProblem("the key in hand does not decrypt live ciphertext in {}{}", fmt::join(failed, ", "),
                    opened.empty() ? std::string() : fmt::format(", though it does in {}", fmt::join(opened, ", ")));
  return {};
}

// Exactly one branch applies. Each adds one problem, except a match and an accepted absence of
// keys. Both fingerprints must already be in the report.
void judgeKey(VerifyReport& report, bool allowNoKey) {
  const auto& archive = report.archiveFingerprint;
  const auto& yours = report.yourFingerprint;
  // allowNoKey counts only when both sides lack a key. An archive that records a fingerprint still
  // gets a problem when no key is set.
  if (!archive && !yours && allowNoKey) {
    report.keylessAccepted = true;
  } else if (!archive && !yours) {
    report.addProblem(
        "neither the archive nor this environment names a key; nothing here proves the archive's "
        "ciphertext can ever be read");
  } else if (!archive) {
    report.addProblem("the archive carries no key fingerprint, so it cannot be matched against the key you hold");
  } else if (!yours) {
    report.addProblem(
        "KEY_ENCRYPTION_KEY is not set, so the archive's fingerprint {} cannot be checked against anything", *archive);
  } else if (*archive == *yours) {
    report.keyMatch = true;
  } else {
    report.addProblem("key mismatch: archive fingerprint {}, your key fingerprints as {}", *archive, *yours);
  }
}

}  // namespace

std::vector<std::string> probedNames(const std::vector<ProbedCollection>& probes, bool decrypted) {
  std::vector<std::string> names;
  for (const ProbedCollection& probe : probes) {
    if (probe.decrypted == decrypted) names.push_back(probe.name);
  }
  return names;
}

const Sentinel kErrKeyOpensNothing("KEY_ENCRYPTION_KEY opens none of the database's ciphertext");

Result<std::vector<ProbedCollection>> probeCiphertext(mongoc_client_t* client, std::string_view database,
                                                      std::string_view keyText, const StopHook& stop) {
  // The key is parsed before the database is touched, so a malformed one fails at once and is not
  // mistaken for a key that opens nothing.
  const Result<RawKey> key = parseKey(keyText);
  if (!key) return fail(key.error());
  const std::string name(database);
  std::vector<ProbedCollection> probes;
  for (const CiphertextCollection& collection : kCiphertextCollections) {
    const Result<std::optional<std::string>> envelope = findCiphertext(client, name, collection, stop);
    if (!envelope) return fail(envelope.error());
    // A collection without an envelope is left out of the result, so `decrypted == false` always
    // means that an envelope was tried and did not open.
    if (!*envelope) continue;
    // Failure to open is a result here, not an error, so the remaining collections are still
    // tried. The decrypted value is dropped at once.
    probes.push_back(
        {.name = std::string(collection.name), .decrypted = cryptobox::open(*key, **envelope).has_value()});
  }
  return probes;
}

Status judgeBackupKey(const std::vector<ProbedCollection>& probes, std::string_view database,
                      const std::function<void(std::string_view)>& onWarning) {
  const std::vector<std::string> failed = probedNames(probes, false);
  // This has to come before the size comparison: with no probes at all, 0 == 0 would refuse a
  // database that simply stores no ciphertext.
  if (failed.empty()) return {};
  // With three collections probed, three failures refuse the backup, while one or two only warn.
  if (failed.size() == probes.size()) {
    return fail(Error(kErrKeyOpensNothing)
                    .detail(fmt::format("tried {} in {}; an archive made with it would record the fingerprint of a "
                                        "key that reads none of its data. Set the control plane's key, or unset it "
                                        "and pass --allow-no-key to back up with no key recorded",
                                        fmt::join(failed, ", "), database)));
  }
  // The callback may be empty, and calling an empty std::function throws.
  if (onWarning) {
    onWarning(
        fmt::format("KEY_ENCRYPTION_KEY does not open the ciphertext in {} of {}, though it does in {}, as "
                    "after a key rotation left half done; the archive records this key's fingerprint",
                    fmt::join(failed, ", "), database, fmt::join(probedNames(probes, true), ", ")));
  }
  return {};
}

Result<VerifyReport> verify(const ArchiveReader& archive, std::string_view keyText, mongoc_client_t* client,
                            std::string_view database, const StopHook& stop, bool allowNoKey) {
  VerifyReport report;
  report.archiveFingerprint = archive.manifest().keyFingerprint;
  // An empty key leaves yourFingerprint unset, which judgeKey() reads as no key in hand. A key
  // that cannot be fingerprinted ends the verification with an error.
  if (!keyText.empty()) {
    Result<std::string> fingerprint = fingerprintHex(keyText);
    if (!fingerprint) return fail(fingerprint.error());
    report.yourFingerprint = std::move(*fingerprint);
  }
  judgeKey(report, allowNoKey);
  // This runs even without a key, so a wrong database name is still reported. The early return
  // keeps the problems judgeKey() has already added.
  if (client != nullptr && !database.empty()) {
    // A database with no collections does not exist on a MongoDB server: most
    // likely the name is mistyped, and a probe finding nothing there proves
    // nothing.
    const std::string name(database);
    const mongo::DatabasePtr handle(mongoc_client_get_database(client, name.c_str()));
    const Result<std::vector<std::string>> names = mongo::collectionNames(handle.get());
    if (!names) return fail(names.error().context(fmt::format("list collections of {}", name)));
    if (names->empty()) {
      report.databaseEmpty = true;
      report.addProblem("database {} holds no collections; check the database name", name);
      return report;
    }
  }
  // Without key text there is nothing to try, and the report is returned with `probed` still
  // false.
  if (client != nullptr && !database.empty() && !keyText.empty()) {
    if (Status probed = probe(report, keyText, client, std::string(database), stop); !probed) {
      return fail(probed.error());
    }
  }
  return report;
}

}  // namespace kelvane::backup
