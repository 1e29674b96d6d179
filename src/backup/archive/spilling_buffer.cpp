#include "backup/archive/spilling_buffer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "support/error/os_error.h"
#include "support/io/fd_sink.h"
#include "support/io/temporary_file.h"

namespace kelvane::backup {
namespace {

// Writes to the file are gathered into pieces of this size, and the copy into
// the archive reads it back in pieces of the same size.
constexpr std::size_t kPiece = 1024 * 1024;

std::string fileLabel(const std::filesystem::path& directory) {
  return fmt::format("temporary file in {}", directory.native());
}

}  // namespace

SpillingBuffer::SpillingBuffer(std::filesystem::path directory, std::size_t threshold)
    : directory_(std::move(directory)), threshold_(threshold) {}

SpillingBuffer::SpillingBuffer(DocumentBuffer documents)
    : threshold_(SIZE_MAX), size_(documents.bytes().size()), count_(documents.count()) {
  hash_.update(documents.bytes());
  memory_ = std::move(documents);
}

Error SpillingBuffer::fileError(std::string_view op, int errnum) const {
  return osError(op, fileLabel(directory_), errnum);
}

Status SpillingBuffer::append(std::span<const std::uint8_t> document) {
  hash_.update(document);
  size_ += document.size();
  ++count_;
  if (!spilled() && memory_.bytes().size() + document.size() <= threshold_) {
    memory_.append(document);
    return {};
  }
  if (!spilled()) {
    if (Status s = spill(); !s) return s;
  }
  if (staging_.size() + document.size() > kPiece) {
    if (Status s = flushStaging(); !s) return s;
  }
  if (document.size() > kPiece) return writeToFile(document);
  staging_.insert(staging_.end(), document.begin(), document.end());
  return {};
}

// Moves what memory holds into a new file, and lets the memory go.
Status SpillingBuffer::spill() {
  Result<UniqueFd> file = createUnnamedFile(directory_);
  if (!file) return fail(file.error());
  file_ = *std::move(file);
  if (Status s = writeToFile(memory_.bytes()); !s) return s;
  memory_ = DocumentBuffer();
  staging_.reserve(kPiece);
  return {};
}

Status SpillingBuffer::writeToFile(std::span<const std::uint8_t> bytes) {
  return FdSink(file_.get(), fileLabel(directory_)).write(bytes);
}

Status SpillingBuffer::flushStaging() {
  const Status written = writeToFile(staging_);
  staging_.clear();
  return written;
}

Status SpillingBuffer::copyTo(const std::function<Status(std::span<const std::uint8_t>)>& take) {
  if (!spilled()) {
    const std::span<const std::uint8_t> bytes = memory_.bytes();
    return bytes.empty() ? Status() : take(bytes);
  }
  if (Status s = flushStaging(); !s) return s;
  std::vector<std::uint8_t> piece(kPiece);
  std::uint64_t copied = 0;
  while (copied < size_) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size_ - copied));
    const ssize_t got = ::pread(file_.get(), piece.data(), want, static_cast<off_t>(copied));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(fileError("read", errno));
    // The member's header has promised size_ bytes: a file that comes back
    // shorter must fail the archive, not end the member early.
    if (got == 0) {
      return fail(fmt::format("read {}: {} of {} bytes came back", fileLabel(directory_), copied, size_));
    }
    if (Status s = take(std::span(piece.data(), static_cast<std::size_t>(got))); !s) return s;
    copied += static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace kelvane::backup
