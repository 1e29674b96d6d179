#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/error/error.h"
#include "support/hash/sha256.h"
#include "support/io/byte_source.h"
#include "support/io/readable_file.h"

namespace kelvane::backup {

// The archive file is checked, and read again, in pieces of this size: small
// enough that a changed piece is found before much of it is used, large
// enough that a gigabyte's digests take a few tens of kilobytes.
inline constexpr std::size_t kPieceBytes = 1 << 20;

// A SHA-256 of each piece of an archive file, as the checking pass read it.
struct PieceDigests {
  std::vector<Sha256Digest> pieces;  // the last one may cover less than a piece
  std::uint64_t bytes = 0;           // read by the checking pass, in all
};

// Passes the bytes of `in` on unchanged, taking the digest of each piece as
// it goes.
class PieceRecorder : public ByteSource {
 public:
  PieceRecorder(ByteSource& in, PieceDigests& digests) : in_(in), digests_(digests) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override;
  // Records the last piece, however short; the source is done with after.
  void finish();

 private:
  ByteSource& in_;
  PieceDigests& digests_;
  Sha256 piece_;
  std::size_t inPiece_ = 0;  // bytes of the current piece hashed so far
};

// Reads an archive file again from byte `from` on, in one stream from the
// start of the piece that holds it, and hands on a piece's bytes only once
// the whole piece matches its digest: reading from the middle of a piece
// checks the bytes before `from` in it too. Fails with kErrArchiveChanged
// where it does not; ends where the checking pass stopped reading.
class VerifiedSource : public ByteSource {
 public:
  VerifiedSource(const ReadableFile& file, const PieceDigests& digests, std::uint64_t from = 0)
      : file_(file),
        digests_(digests),
        next_(static_cast<std::size_t>(from / kPieceBytes)),
        skip_(static_cast<std::size_t>(from % kPieceBytes)) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override;

 private:
  Status loadPiece();

  const ReadableFile& file_;
  std::unique_ptr<ByteSource> stream_;  // opened at the first piece loaded
  const PieceDigests& digests_;
  std::size_t next_;  // the piece to load next
  std::size_t skip_;  // bytes of the first piece not to hand on
  std::vector<std::uint8_t> piece_;
  std::size_t used_ = 0;  // of piece_, handed on
};

}  // namespace kelvane::backup
