#pragma once

#include <cstdint>
#include <span>

#include "backup/archive_reader.h"

namespace kelvane::fuzz {

// Hands `archive` to ArchiveReader::open from memory, with `options`, reads
// whatever the reader offers, closes it, and aborts if anything appeared in
// the fuzzer's temporary directory or beside the input: the reader writes
// nothing.
void openAndCheck(std::span<const std::uint8_t> archive, backup::OpenOptions options = {});

}  // namespace kelvane::fuzz
