/*
 * Records a SHA-256 digest for each fixed-size piece of a stream while it is read, and compares
 * the pieces with those digests when the file is read again. The recorder needs finish after its
 * last read; the second reader then loads one whole piece at a time and serves reads from it.
 */
#include "backup/archive/piece_digests.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "backup/archive.h"

namespace kelvane::backup {

Result<std::size_t> PieceRecorder::read(std::span<std::uint8_t> into) {
  const Result<std::size_t> got = in_.read(into);
  if (!got) return got;
  std::span<const std::uint8_t> bytes = into.first(*got);
  digests_.bytes += bytes.size();
  // One read can span pieces: with 10 bytes missing and 25 read, 10 close the piece and 15 begin
  // the next.
  while (!bytes.empty()) {
    const std::size_t take = std::min(kPieceBytes - inPiece_, bytes.size());
    piece_.update(bytes.first(take));
    inPiece_ += take;
    bytes = bytes.subspan(take);
    if (inPiece_ == kPieceBytes) {
      digests_.pieces.push_back(piece_.digest());
      piece_ = Sha256();
      inPiece_ = 0;
    }
  }
  return got;
}

// Closes a short last piece; after an exact multiple of the piece size there is nothing to add,
// nor on a second call.
void PieceRecorder::finish() {
  if (inPiece_ == 0) return;
  digests_.pieces.push_back(piece_.digest());
  piece_ = Sha256();
  inPiece_ = 0;
}

Status VerifiedSource::loadPiece() {
  const std::uint64_t start = static_cast<std::uint64_t>(next_) * kPieceBytes;
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, digests_.bytes - start));
  piece_.resize(length);
  // Opened once, at the first piece wanted; later pieces follow on in the same stream.
  if (!stream_) {
    Result<std::unique_ptr<ByteSource>> opened = file_.readFrom(start, ReadPace::kLoading);
    if (!opened) return fail(opened.error());
    stream_ = std::move(*opened);
  }
  std::size_t filled = 0;
  while (filled < length) {
    const Result<std::size_t> got = stream_->read(std::span(piece_).subspan(filled));
    if (!got) return fail(got.error());
    if (*got == 0) {
      return fail(Error(kErrArchiveChanged)
                      .detail(fmt::format("{} ends at byte {}, where {} bytes were checked", file_.name(),
                                          start + filled, digests_.bytes)));
    }
    filled += *got;
  }
  Sha256 hash;
  hash.update(piece_);
  if (hash.digest() != digests_.pieces[next_]) {
    return fail(Error(kErrArchiveChanged)
                    .detail(fmt::format("bytes {} to {} of {} differ from those checked", start, start + length,
                                        file_.name())));
  }
  ++next_;
  // The skip applies to the first piece loaded and is then zero; one as long as the piece leaves
  // nothing, so read loops to load the next.
  used_ = std::min(std::exchange(skip_, 0), piece_.size());
  return {};
}

Result<std::size_t> VerifiedSource::read(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  while (used_ == piece_.size()) {
    if (next_ >= digests_.pieces.size()) return 0;
    if (Status loaded = loadPiece(); !loaded) return fail(loaded.error());
  }
  const std::size_t take = std::min(into.size(), piece_.size() - used_);
  std::memcpy(into.data(), piece_.data() + used_, take);
  used_ += take;
  return take;
}

}  // namespace kelvane::backup
