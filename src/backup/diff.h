#pragma once

#include <bson/bson.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/archive_reader.h"
#include "backup/diff/definition_changes.h"
#include "backup/manifest.h"
#include "mongo/handles.h"
#include "support/error/error.h"

// Two archives compared, A and B: the collections and views one holds and
// the other does not, those both hold with other documents, and the indexes
// and options they define differently.
namespace kelvane::backup {

// What a comparison reads of one archive: its manifest and the definitions
// of its collections and views, as the checking pass parsed them.
struct ArchiveContents {
  Manifest manifest;
  // By collection: its index specifications as the restore sends them
  // ("v" and "ns" left out), in the member's order; none without a member.
  std::map<std::string, std::vector<mongo::BsonPtr>, std::less<>> indexes;
  // By collection or view: its options (a view's definition); none when
  // the archive has no options member for it.
  std::map<std::string, mongo::BsonPtr, std::less<>> options;
};

// The contents of an archive the reader has checked; read from the reader's
// memory, not from the file again.
Result<ArchiveContents> contentsOf(const ArchiveReader& reader);

// A collection or view only one side holds, or a collection both hold with
// other documents (a count, size or SHA-256 that differs).
struct ContentChange {
  std::string name{};
  bool view = false;
  Change change = Change::kChanged;
  std::optional<CollectionEntry> a{};  // absent for a view, and where A lacks the name
  std::optional<CollectionEntry> b{};
};

// What differs between A and B.
struct ArchiveDiff {
  std::vector<ContentChange> contents;        // in ascending bytewise order of name
  std::vector<DefinitionChange> definitions;  // by name as contents, each's indexes before its options
  bool keyFingerprintChanged = false;         // recorded on one side only counts too
  bool snapshotTimeChanged = false;

  // The same collections and views with the same documents, indexes and
  // options, made with the same key. When the archives were made (their
  // creation and snapshot times) and of which database is no part of it.
  bool sameData() const;
};

// Compares the contents of two checked archives. Documents are compared by
// the manifests' counts, sizes and SHA-256 digests, which the checking pass
// proved of the members. Indexes are matched by name and compared field by
// field (the key with its fields' order); options by name, each by value.
// Values compare as JSON, so an int and a double of the same number are
// equal, and a document's field order counts: it does in a key, a sort and
// a pipeline.
ArchiveDiff diffArchives(const ArchiveContents& a, const ArchiveContents& b);

}  // namespace kelvane::backup
