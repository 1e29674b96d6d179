/*
 * Every byte goes to the sink through emit, which keeps the first failed write in failure_ and
 * repeats it without calling the sink again. writeHeader first pays the padding the previous
 * member owes, then records its own in pendingPadding_. writeData does not count bytes, so the
 * caller must supply exactly the declared size before the next writeHeader or finish.
 */
#include "backup/archive/tar/tar_writer.h"

#include <array>
#include <utility>

#include "backup/archive/tar/tar_format.h"

namespace kelvane::backup {

Status TarWriter::emit(std::span<const std::uint8_t> bytes) {
  if (failure_) return fail(*failure_);
  Status status = out_.write(bytes);
  if (!status) failure_ = status.error();
  return status;
}

Status TarWriter::emitZeros(std::size_t count) {
  static constexpr std::array<std::uint8_t, tar::kBlockSize> kZeros{};
  while (count > 0) {
    const std::size_t piece = std::min(count, kZeros.size());
    if (Status s = emit(std::span(kZeros.data(), piece)); !s) return s;
    count -= piece;
  }
  return {};
}

Status TarWriter::writeHeader(std::string_view path, std::uint64_t size, std::chrono::system_clock::time_point mtime) {
  // Checked here because emitZeros(0) succeeds without looking at failure_.
  if (failure_) return fail(*failure_);
  if (Status s = emitZeros(std::exchange(pendingPadding_, 0)); !s) return s;
  // A header the codec refuses is not a write failure: nothing went out.
  const Result<std::string> header = tar::encodeMemberHeader(path, size, tar::nearestSecond(mtime));
  if (!header) return fail(header.error());
  if (Status s = emit(std::span(reinterpret_cast<const std::uint8_t*>(header->data()), header->size())); !s) {
    return s;
  }
  // Owed from the declared size: 700 bytes of data leave 324 to fill the second 512-byte block.
  pendingPadding_ = tar::paddingFor(size);
  return {};
}

Status TarWriter::writeData(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return failure_ ? fail(*failure_) : Status{};
  return emit(bytes);
}

Status TarWriter::finish() {
  if (Status s = emitZeros(std::exchange(pendingPadding_, 0)); !s) return s;
  return emitZeros(2 * tar::kBlockSize);
}

}  // namespace kelvane::backup
