/*
 * Turns include, exclude and rename rules into the list of archived names to restore, each with
 * the name it gets on the target. Selection::of builds that list: it refuses patterns that match
 * nothing, filters the manifest's names, and renames what is left. Patterns and renames therefore
 * both speak of archived names. Afterwards find and targetOf search by archived name, and writes
 * by target name.
 */
#include "backup/restore/selection.h"

#include <fnmatch.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "support/text/quote.h"
#include "support/text/suggest.h"

namespace kelvane::backup {

const Sentinel kErrSelection{"the selection does not fit the archive"};

namespace {

// A glob or a plain name, against the whole name; "/" is no separator here.
bool matches(const std::string& pattern, const std::string& name) {
  // The pattern must cover the whole name: user* matches users but not superusers.
  return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

struct Archived {
  std::string name;
  bool view = false;
};

// Collections come first, then views, and the selection keeps this order. A list the manifest
// lacks counts as empty.
std::vector<Archived> archivedNames(const Manifest& manifest) {
  std::vector<Archived> names;
  for (const CollectionEntry& entry : manifest.collections.value_or(std::vector<CollectionEntry>{})) {
    names.push_back({entry.name, false});
  }
  for (const std::string& view : manifest.views.value_or(std::vector<std::string>{})) names.push_back({view, true});
  return names;
}

// Refuses at the first idle pattern, because a mistyped --exclude would otherwise restore what was
// meant to stay out.
Status checkPatternsMatch(const std::vector<std::string>& patterns, std::string_view flag,
                          const std::vector<Archived>& archived) {
  std::vector<std::string> all;
  for (const Archived& name : archived) all.push_back(name.name);
  std::ranges::sort(all);
  for (const std::string& pattern : patterns) {
    if (std::ranges::any_of(all, [&](const std::string& name) { return matches(pattern, name); })) continue;
    return fail(Error(kErrSelection)
                    .detail(fmt::format("{} {} matches nothing in the archive, which holds {}{}", flag, quote(pattern),
                                        all.empty() ? "no collections" : fmt::format("{}", fmt::join(all, ", ")),
                                        didYouMean(suggestionsFor(pattern, all, Closeness::kSpellingOrPrefix)))));
  }
  return {};
}

// Exclusion wins over inclusion: with log* included and logs_old excluded, logs is taken and
// logs_old is not. No include pattern at all means every name is a candidate.
bool taken(const SelectionRules& rules, const std::string& name) {
  const auto matchesName = [&](const std::string& pattern) { return matches(pattern, name); };
  const bool included = rules.include.empty() || std::ranges::any_of(rules.include, matchesName);
  return included && !std::ranges::any_of(rules.exclude, matchesName);
}

Status applyRenames(const SelectionRules& rules, std::vector<SelectedName>& names) {
  for (const auto& [from, to] : rules.renames) {
    // The name is compared literally, not as a glob, and among the names still selected, so
    // renaming an excluded collection is refused.
    const auto selected = std::ranges::find(names, from, &SelectedName::archived);
    if (selected == names.end()) {
      return fail(
          Error(kErrSelection)
              .detail(fmt::format("--rename {}={}: {} is not a selected collection or view", from, to, quote(from))));
    }
    if (Status valid = checkCollectionName(to); !valid || to.starts_with("system.")) {
      return fail(Error(kErrSelection)
                      .detail(fmt::format("--rename {}={}: {} cannot be a collection's name", from, to, quote(to))));
    }
    selected->target = to;
  }
  // Duplicates are sought only after all renames are applied, so swapping a and b passes. Renaming
  // a to b while b keeps its name is refused, but passes if b is excluded.
  std::set<std::string> targets;
  for (const SelectedName& name : names) {
    if (!targets.insert(name.target).second) {
      return fail(Error(kErrSelection)
                      .detail(fmt::format("two restored collections would both be named {}", quote(name.target))));
    }
  }
  return {};
}

}  // namespace

Result<Selection> Selection::of(const Manifest& manifest, const SelectionRules& rules) {
  const std::vector<Archived> archived = archivedNames(manifest);
  Selection selection;
  // Follows from the rules, not from what they take: an include of * that covers everything is
  // still treated as a subset by the checks.
  selection.whole_ = rules.empty();
  if (Status status = checkPatternsMatch(rules.include, "--include", archived); !status) return fail(status.error());
  if (Status status = checkPatternsMatch(rules.exclude, "--exclude", archived); !status) return fail(status.error());
  for (const Archived& name : archived) {
    if (taken(rules, name.name)) selection.names_.push_back({name.name, name.name, name.view});
  }
  // An archive that holds nothing passes with an empty selection.
  if (selection.names_.empty() && !archived.empty()) {
    return fail(Error(kErrSelection).detail("--include and --exclude leave nothing of the archive to restore"));
  }
  if (Status status = applyRenames(rules, selection.names_); !status) return fail(status.error());
  return selection;
}

// Null means not selected. The pointer leads into names_, so it must not outlive the selection.
const SelectedName* Selection::find(std::string_view archived) const {
  const auto found = std::ranges::find(names_, archived, &SelectedName::archived);
  return found == names_.end() ? nullptr : &*found;
}

// A name that is not selected comes back unchanged.
std::string Selection::targetOf(std::string_view archived) const {
  const SelectedName* name = find(archived);
  return name != nullptr ? name->target : std::string(archived);
}

bool Selection::writes(std::string_view target) const {
  return std::ranges::find(names_, target, &SelectedName::target) != names_.end();
}

}  // namespace kelvane::backup
