#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "backup/manifest.h"
#include "backup/restore/restore_options.h"
#include "backup/restore/selection.h"
#include "support/error/error.h"

// The pre-flight checks that stand between an opened archive and the first
// write to the target. They refuse rather than repair, and write nothing.
namespace kelvane::backup {

// Every check and warning below, in the order a restore meets them, and
// onChecked between the archive's warnings and the version gap's; the first
// refusal ends them.
Status checkBeforeWriting(const RestoreOptions& options, const Manifest& manifest, const Selection& selection);

// The key in hand must open what the archive's fingerprint stands for, when
// the selection takes a collection that can hold ciphertext.
Status checkKey(const RestoreOptions& options, const Manifest& manifest, const Selection& selection);
// The largest document of the collections the selection takes must be one
// the target takes, by the maxBsonObjectSize of its hello reply (MongoDB
// refuses a document over 16 MiB; FerretDB stores one). A collection the
// options' selection leaves out is not loaded, so its documents do not count.
Status checkDocumentSize(const RestoreOptions& options);
Status checkDocumentSize(const std::optional<LargestDocument>& largest, std::int64_t maxBsonObjectSize);
// Without Force, a target holding any collection is refused; for a subset,
// one holding any of the names it writes.
Status checkTarget(const RestoreOptions& options, const Selection& selection);
// Warns about target collections the archive does not carry; for a subset,
// says which the restore leaves as they are.
Status warnLeftovers(const RestoreOptions& options, const Manifest& manifest, const Selection& selection);
// Warns about collections the archive excluded that the target does not
// hold either, and so will lack after the restore.
Status warnExcluded(const RestoreOptions& options, const Manifest& manifest);
// Warns when the archive came from another major version of MongoDB.
Status warnVersionGap(const RestoreOptions& options, const Manifest& manifest);

// "7.0.12" gives "7"; a text without a full stop is its own major part.
std::string_view majorOf(std::string_view version);

}  // namespace kelvane::backup
