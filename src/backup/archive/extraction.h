#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "support/error.h"
#include "support/unique_fd.h"

namespace kelvane::backup {

// A fresh "kelvane-restore-<random>" directory, 0700, in the system's
// temporary directory.
Result<std::filesystem::path> createExtractionDirectory();
// The same in `parent`, with the numbers drawn from `draw`; a name that
// exists already costs another draw, up to 10000 in all.
Result<std::filesystem::path> createExtractionDirectory(const std::filesystem::path& parent,
                                                        const std::function<std::uint32_t()>& draw);

// Removes `dir` with everything in it, never following a link and holding
// few descriptors however deep the tree; a directory already gone is no error.
Status removeTree(const std::filesystem::path& dir);

// Creates files below one directory through directory descriptors, never
// following a symbolic link that might sit on the way. Paths stay within the
// system's path length, so that whatever is created can be removed by path.
class ExtractionTree {
 public:
  static Result<ExtractionTree> open(const std::filesystem::path& root);

  // Creates the directories above `target` (inside the root), 0700, and
  // returns the one that holds it. Fails with the failed step as "mkdir <dir>: <reason>".
  Result<UniqueFd> makeParents(const std::filesystem::path& target) const;
  // Creates `target` in `parent`, or truncates it, 0600. Fails as "open <file>: <reason>".
  Result<UniqueFd> createFile(const UniqueFd& parent, const std::filesystem::path& target) const;

 private:
  ExtractionTree(std::filesystem::path root, UniqueFd fd) : root_(std::move(root)), fd_(std::move(fd)) {}

  std::filesystem::path root_;
  UniqueFd fd_;
};

}  // namespace kelvane::backup
