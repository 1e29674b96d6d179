#include "cmd/open_archive.h"

namespace kelvane::cmd {

Result<backup::Reader> openArchive(const std::string& path, ScratchList& scratch) {
  backup::OpenOptions options;
  options.stopRequested = stopRequested;
  options.onScratch = scratch.tracker(Scratch::Kind::kTree);
  return backup::Reader::open(path, options);
}

}  // namespace kelvane::cmd
