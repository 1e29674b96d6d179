#include "backup/archive/document_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "mongo/bson_split.h"

namespace kelvane::backup {

using mongo::kLengthField;

void DocumentCheck::refuse(const Error& why) {
  fault_ = Error(why).context(fmt::format("document {} at byte {}", documents_ + 1, offset_));
}

Result<std::size_t> DocumentCheck::lengthAt(std::span<const std::uint8_t> lengthField) {
  const Result<std::size_t> length = mongo::declaredLength(lengthField.first<kLengthField>(), memberBytes_ - offset_);
  if (!length) return length;
  // A claim no server could store is refused before it is buffered.
  if (*length > kMaxDocumentBytes) {
    return fail(
        fmt::format("BSON document declares length {}, more than a server stores ({})", *length, kMaxDocumentBytes));
  }
  return length;
}

void DocumentCheck::checkDocument(std::span<const std::uint8_t> document) {
  if (Status valid = mongo::validateDocument(document); !valid) return refuse(valid.error());
  ++documents_;
  offset_ += document.size();
}

std::size_t DocumentCheck::continueCarried(std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  if (carried_.size() < kLengthField) {
    used = std::min(kLengthField - carried_.size(), bytes.size());
    carried_.insert(carried_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(used));
    if (carried_.size() < kLengthField) return used;
    const Result<std::size_t> length = lengthAt(carried_);
    if (!length) {
      refuse(length.error());
      return bytes.size();
    }
    carriedLength_ = *length;
  }
  const std::size_t take = std::min(carriedLength_ - carried_.size(), bytes.size() - used);
  carried_.insert(carried_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used),
                  bytes.begin() + static_cast<std::ptrdiff_t>(used + take));
  if (carried_.size() == carriedLength_) {
    checkDocument(carried_);
    carried_.clear();
    carriedLength_ = 0;
  }
  return used + take;
}

void DocumentCheck::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && !fault_) {
    if (!carried_.empty()) {
      bytes = bytes.subspan(continueCarried(bytes));
      continue;
    }
    if (bytes.size() < kLengthField) {
      carried_.assign(bytes.begin(), bytes.end());
      return;
    }
    const Result<std::size_t> length = lengthAt(bytes);
    if (!length) return refuse(length.error());
    if (*length > bytes.size()) {
      carried_.reserve(*length);
      carriedLength_ = *length;
      carried_.assign(bytes.begin(), bytes.end());
      return;
    }
    checkDocument(bytes.first(*length));
    bytes = bytes.subspan(*length);
  }
}

Result<std::int64_t> DocumentCheck::finish() {
  if (!fault_ && !carried_.empty()) refuse(Error(fmt::format("truncated BSON: {} trailing bytes", carried_.size())));
  if (fault_) return fail(*fault_);
  return documents_;
}

}  // namespace kelvane::backup
