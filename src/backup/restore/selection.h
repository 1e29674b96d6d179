#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/manifest.h"
#include "support/error/error.h"

namespace kelvane::backup {

extern const Sentinel kErrSelection;  // "the selection does not fit the archive"

// Which of the archive's collections and views a restore takes, and under
// which names. Empty, it takes everything under its own name.
struct SelectionRules {
  // Names or shell globs matched against the whole name; none takes all.
  std::vector<std::string> include{};
  std::vector<std::string> exclude{};
  // Archived name and the name it is restored under.
  std::vector<std::pair<std::string, std::string>> renames{};

  bool empty() const { return include.empty() && exclude.empty() && renames.empty(); }
};

// One archived collection or view a restore takes, and the name it is given
// in the target.
struct SelectedName {
  std::string archived;
  std::string target;
  bool view = false;
};

// What a restore takes of an archive. Whole, every collection and view
// under its own name, as a restore without rules has always taken them.
class Selection {
 public:
  // Applies `rules` to the archive's collections and views: a name is taken
  // when no --include is given or an include pattern matches it, and no
  // exclude pattern does. A pattern is a name or a shell glob matched
  // against the whole name. Fails on a pattern that matches nothing in the
  // archive, a selection that leaves nothing, and a rename that is not of a
  // selected name or gives a name that cannot be, or already is, restored.
  static Result<Selection> of(const Manifest& manifest, const SelectionRules& rules);

  bool whole() const { return whole_; }
  const std::vector<SelectedName>& names() const { return names_; }
  // The selected name archived as `archived`, if it is taken.
  const SelectedName* find(std::string_view archived) const;
  // The name `archived` gets in the target: itself when it is not renamed.
  std::string targetOf(std::string_view archived) const;
  // Whether the target name `target` is one the restore writes.
  bool writes(std::string_view target) const;

 private:
  bool whole_ = true;
  std::vector<SelectedName> names_;
};

}  // namespace kelvane::backup
