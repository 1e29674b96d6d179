#include "backup/archive/gzip/gzip_reader.h"

#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kelvane::backup {
namespace {

constexpr std::size_t kInputChunk = 1024 * 1024;
constexpr std::size_t kFixedHeader = 10;

// Header flags (RFC 1952).
constexpr std::uint8_t kFlagHcrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;
constexpr std::uint8_t kFlagsReserved = 0xe0;

const Error kTruncated("unexpected end of compressed data");

// The most a member with this header may take in the file: the largest
// output a reader accepts, compressed as badly as DEFLATE allows, with the
// header and trailer. A field past it is damage, refused before any memory
// is taken for it.
std::uint64_t maxMemberBytes(std::size_t headerBytes) {
  return headerBytes + compressBound(kMaxMemberOutput) + kGzipTrailerSize;
}

}  // namespace

GzipReader::GzipReader(ByteSource& in, std::unique_ptr<Inflater> inflater)
    : in_(in), inflater_(std::move(inflater)), input_(kInputChunk) {}

Result<std::unique_ptr<GzipReader>> GzipReader::start(ByteSource& in, InflateBackend backend, unsigned threads,
                                                      std::uint64_t offset) {
  Result<std::unique_ptr<Inflater>> inflater = makeInflater(backend);
  if (!inflater) return fail(inflater.error());
  std::unique_ptr<GzipReader> reader(new GzipReader(in, std::move(*inflater)));
  reader->produced_ = reader->memberOffset_ = reader->nextOffset_ = offset;
  if (Status s = reader->readHeader(true); !s) return fail(s.error());
  if (threads < 2 || !reader->field_) return reader;

  std::vector<std::unique_ptr<Inflater>> inflaters;
  for (unsigned i = 0; i < std::min(threads, kMaxThreads); ++i) {
    Result<std::unique_ptr<Inflater>> worker = makeInflater(backend);
    if (!worker) return fail(worker.error());
    inflaters.push_back(std::move(*worker));
  }
  Result<std::unique_ptr<MemberPool>> pool = startMemberPool(std::move(inflaters));
  if (!pool) return fail(pool.error());
  reader->pool_ = std::move(*pool);
  reader->readingAhead_ = true;
  reader->submitMember();
  return reader;
}

Result<bool> GzipReader::refill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == input_.size()) {
    std::memmove(input_.data(), input_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const Result<std::size_t> got = in_.read(std::span(input_).subspan(end_));
  if (!got) return fail(got.error());
  end_ += *got;
  sourceBytes_ += *got;
  return *got > 0;
}

Result<bool> GzipReader::have(std::size_t count) {
  while (end_ - begin_ < count) {
    const Result<bool> more = refill();
    if (!more || !*more) return more;
  }
  return true;
}

Error GzipReader::headerFault(bool first, std::string_view why) {
  return first ? Error(std::string(why)).context("archive is not gzip") : Error(std::string(why));
}

Status GzipReader::needHeaderBytes(bool first, std::size_t count) {
  const Result<bool> got = have(count);
  if (!got) return fail(got.error());
  if (!*got) {
    return fail(headerFault(first, first && end_ == begin_ && count == kFixedHeader
                                       ? "the file is empty"
                                       : "unexpected end of file in the gzip header"));
  }
  return {};
}

const std::uint8_t* GzipReader::takeHeaderBytes(std::size_t count) {
  const std::uint8_t* bytes = input_.data() + begin_;
  headerCrc_ = static_cast<std::uint32_t>(crc32(headerCrc_, bytes, static_cast<uInt>(count)));
  begin_ += count;
  return bytes;
}

// The header is read here rather than by either library, so that both see
// the same bytes and a damaged header reads the same.
Status GzipReader::readHeader(bool first) {
  headerAt_ = position();
  headerCrc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  field_.reset();
  const Result<std::uint8_t> flags = readFixedHeader(first);
  if (!flags) return fail(flags.error());
  if (*flags & kFlagExtra) {
    if (Status s = readExtraField(first); !s) return s;
  }
  for (const std::uint8_t text : {kFlagName, kFlagComment}) {
    if (*flags & text) {
      if (Status s = skipHeaderText(first); !s) return s;
    }
  }
  if (*flags & kFlagHcrc) {
    if (Status s = checkHeaderCrc(first); !s) return s;
  }
  inflater_->reset();
  memberEnded_ = false;
  placeChecked_ = false;
  if (!field_) blocksEnded_ = true;
  headerBytes_ = static_cast<std::size_t>(position() - headerAt_);
  return {};
}

// Why input that should start a gzip member does not. A plain tar, the
// likeliest slip, is named as one.
std::string GzipReader::notGzip(bool first) {
  constexpr std::size_t kTarMagicAt = 257;
  constexpr std::string_view kTarMagic = "ustar";
  if (!first) return "a gzip member does not begin with gzip's signature (1f 8b)";
  const Result<bool> longEnough = have(kTarMagicAt + kTarMagic.size());
  if (longEnough && *longEnough &&
      std::string_view(reinterpret_cast<const char*>(input_.data() + begin_ + kTarMagicAt), kTarMagic.size()) ==
          kTarMagic) {
    return "it is a tar archive without compression; backup writes them gzipped";
  }
  return "it does not begin with gzip's signature (1f 8b)";
}

Result<std::uint8_t> GzipReader::readFixedHeader(bool first) {
  if (Status s = needHeaderBytes(first, kFixedHeader); !s) return fail(s.error());
  const std::uint8_t* fixed = input_.data() + begin_;
  if (fixed[0] != 0x1f || fixed[1] != 0x8b) return fail(headerFault(first, notGzip(first)));
  if (fixed[2] != Z_DEFLATED) {
    return fail(headerFault(first, "its gzip header names a compression method other than deflate"));
  }
  const std::uint8_t flags = fixed[3];
  if (flags & kFlagsReserved) return fail(headerFault(first, "its gzip header sets flags that gzip reserves"));
  (void)takeHeaderBytes(kFixedHeader);
  return flags;
}

Status GzipReader::readExtraField(bool first) {
  if (Status s = needHeaderBytes(first, 2); !s) return s;
  const std::uint8_t* length = takeHeaderBytes(2);
  const std::size_t extraBytes = static_cast<std::size_t>(length[0]) | static_cast<std::size_t>(length[1]) << 8;
  std::vector<std::uint8_t> extra;
  extra.reserve(extraBytes);
  while (extra.size() < extraBytes) {
    if (Status s = needHeaderBytes(first, 1); !s) return s;
    const std::size_t piece = std::min(extraBytes - extra.size(), end_ - begin_);
    const std::uint8_t* bytes = takeHeaderBytes(piece);
    extra.insert(extra.end(), bytes, bytes + piece);
  }
  field_ = findBlockField(extra);
  return {};
}

Status GzipReader::skipHeaderText(bool first) {
  for (;;) {
    if (Status s = needHeaderBytes(first, 1); !s) return s;
    if (*takeHeaderBytes(1) == 0) return {};
  }
}

Status GzipReader::checkHeaderCrc(bool first) {
  const std::uint32_t expected = headerCrc_ & 0xffff;
  if (Status s = needHeaderBytes(first, 2); !s) return s;
  const std::uint8_t* stored = takeHeaderBytes(2);
  if ((static_cast<std::uint32_t>(stored[0]) | static_cast<std::uint32_t>(stored[1]) << 8) != expected) {
    return fail(headerFault(first, "header crc mismatch"));
  }
  return {};
}

std::unique_ptr<MemberJob> GzipReader::spareMember() {
  std::unique_ptr<MemberJob> job = pool_->spare();
  job->at = headerAt_;
  job->declaredBytes = 0;
  job->input.clear();
  job->inputFailure.reset();
  job->output.clear();
  return job;
}

std::unique_ptr<MemberJob> GzipReader::failedMember(Error error) {
  std::unique_ptr<MemberJob> job = spareMember();
  job->inputFailure = std::move(error);
  readingAhead_ = false;
  return job;
}

std::unique_ptr<MemberJob> GzipReader::takeMember() {
  const BlockField field = *field_;
  if (field.offset != nextOffset_) return failedMember(memberOutOfPlace(headerAt_, field.offset, nextOffset_));
  if (field.memberBytes < headerBytes_ + kGzipTrailerSize) {
    return failedMember(memberRunsPast(headerAt_, field.memberBytes));
  }
  if (field.memberBytes > maxMemberBytes(headerBytes_)) {
    return failedMember(memberTooLong(headerAt_, field.memberBytes, maxMemberBytes(headerBytes_)));
  }
  std::unique_ptr<MemberJob> job = spareMember();
  job->declaredBytes = field.memberBytes;
  // What is buffered first, then the rest straight from the source.
  job->input.resize(field.memberBytes - headerBytes_);
  std::size_t got = std::min(job->input.size(), end_ - begin_);
  std::memcpy(job->input.data(), input_.data() + begin_, got);
  begin_ += got;
  while (got < job->input.size()) {
    const Result<std::size_t> more = in_.read(std::span(job->input).subspan(got));
    if (!more || *more == 0) {
      job->inputFailure = more ? kTruncated : more.error();
      job->input.resize(got);
      readingAhead_ = false;
      break;
    }
    got += *more;
    sourceBytes_ += *more;
  }
  if (!job->inputFailure) {
    const std::uint8_t* length = job->input.data() + job->input.size() - 4;
    for (std::size_t i = 0; i < 4; ++i) nextOffset_ += std::uint64_t{length[i]} << (8 * i);
  }
  return job;
}

void GzipReader::readAhead() {
  while (readingAhead_ && !pool_->full()) {
    const Result<bool> more = have(1);
    if (!more) return submitFailure(more.error());
    if (!*more) {
      readingAhead_ = false;
      memberEnded_ = true;  // the file ends after the last member
      return;
    }
    if (Status s = readHeader(false); !s) return submitFailure(s.error());
    // A member without the field is inflated on this thread once the pool
    // has handed on every member before it; its header is read already.
    if (!field_) {
      readingAhead_ = false;
      return;
    }
    submitMember();
  }
}

bool GzipReader::takeOldest() {
  readAhead();
  // Reading ahead has queued a member unless none is to come.
  if (!readingAhead_) pool_->close();
  MemberPool::Finished oldest = pool_->oldest();
  current_ = oldest.job;
  currentFault_.reset();
  if (!oldest.status) currentFault_ = std::move(oldest.status.error());
  handed_ = 0;
  if (current_ != nullptr) return true;
  // What follows, if anything, is one stream from the header read last.
  pool_.reset();
  memberOffset_ = produced_;
  return false;
}

Result<std::size_t> GzipReader::readMembers(std::span<std::uint8_t> into) {
  for (;;) {
    if (current_ == nullptr && !takeOldest()) return 0;
    if (handed_ < current_->output.size()) {
      const std::size_t count = std::min(into.size(), current_->output.size() - handed_);
      std::memcpy(into.data(), current_->output.data() + handed_, count);
      handed_ += count;
      produced_ += count;
      return count;
    }
    // A failed member stays current, so that every later read fails alike.
    if (currentFault_) return fail(*currentFault_);
    pool_->release();
    current_ = nullptr;
  }
}

Result<std::size_t> GzipReader::inflateSome(std::span<std::uint8_t> into) {
  for (;;) {
    // The inflater goes first even with no input left: it may hold output
    // back from what it consumed before.
    const Result<InflateStep> step = inflater_->inflate(buffered(), into);
    if (!step) return fail(step.error());
    begin_ += step->consumed;
    memberEnded_ = step->ended;
    if (step->produced > 0 || step->ended) return step->produced;
    if (step->consumed > 0 && begin_ != end_) continue;
    // Nothing more comes of what is buffered: the next step needs more input.
    const Result<bool> more = refill();
    if (!more) return fail(more.error());
    if (!*more) return fail(kTruncated);
  }
}

Result<std::size_t> GzipReader::read(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  if (lengthFault_) return fail(*lengthFault_);
  if (pool_) {
    const Result<std::size_t> got = readMembers(into);
    if (!got || *got > 0) return got;
  }
  while (!into.empty()) {
    if (memberEnded_) {
      // Input after a member's trailer must be another member.
      const Result<bool> more = have(1);
      if (!more) return fail(more.error());
      if (!*more) return 0;
      if (Status s = readHeader(false); !s) return fail(s.error());
      memberOffset_ = produced_;
    }
    if (Status s = checkPlace(); !s) return fail(s.error());
    const Result<std::size_t> produced = inflateSome(into);
    if (!produced) return produced;
    produced_ += *produced;
    // What the member's last step gave goes on before a length that lies
    // is reported.
    if (memberEnded_) {
      if (Status s = checkLength(); !s) {
        if (*produced == 0) return fail(s.error());
        lengthFault_ = s.error();
      }
    }
    if (*produced > 0) return produced;
  }
  return 0;
}

Status GzipReader::checkPlace() {
  if (placeChecked_ || !field_ || blocksEnded_) return {};
  placeChecked_ = true;
  if (field_->offset != memberOffset_) return fail(memberOutOfPlace(headerAt_, field_->offset, memberOffset_));
  if (field_->memberBytes > maxMemberBytes(headerBytes_)) {
    return fail(memberTooLong(headerAt_, field_->memberBytes, maxMemberBytes(headerBytes_)));
  }
  return {};
}

Status GzipReader::checkLength() const {
  if (!field_ || blocksEnded_) return {};
  const std::uint64_t length = position() - headerAt_;
  if (length > field_->memberBytes) return fail(memberRunsPast(headerAt_, field_->memberBytes));
  if (length < field_->memberBytes) return fail(memberEndsBefore(headerAt_, field_->memberBytes));
  return {};
}

Status GzipReader::finishMember() {
  if (pool_ && (current_ != nullptr || takeOldest())) {
    return currentFault_ ? fail(*currentFault_) : Status{};
  }
  if (lengthFault_) return fail(*lengthFault_);
  if (memberEnded_) return {};
  std::vector<std::uint8_t> scratch(64 * 1024);
  while (!memberEnded_) {
    const Result<std::size_t> produced = inflateSome(scratch);
    if (!produced) return fail(produced.error());
  }
  return checkLength();
}

void GzipReader::dropMembersBefore(std::uint64_t offset) {
  // Only while members in blocks keep coming is it known where each ends;
  // an offset inside the members in flight is reached by reading them.
  if (!readingAhead_ || offset <= nextOffset_) return;
  current_ = nullptr;
  currentFault_.reset();
  pool_->drop();
  produced_ = nextOffset_;
  while (readingAhead_ && produced_ < offset) {
    const Result<bool> more = have(1);
    if (!more) return submitFailure(more.error());
    if (!*more) {
      readingAhead_ = false;
      memberEnded_ = true;
      return;
    }
    if (Status s = readHeader(false); !s) return submitFailure(s.error());
    if (!field_) {
      readingAhead_ = false;
      return;
    }
    // The member that holds the byte before `offset` is inflated here too:
    // the other reader, which stops at that byte, never reads past its end,
    // where a member's fault is met.
    std::unique_ptr<MemberJob> job = takeMember();
    if (job->inputFailure || nextOffset_ >= offset) return submit(std::move(job));
    pool_->recycle(std::move(job));
    produced_ = nextOffset_;
  }
}

Result<std::uint64_t> GzipReader::skipTo(std::uint64_t offset) {
  if (pool_) {
    dropMembersBefore(offset);
    // So that memberStart() names the member the stream now stands in.
    if (current_ == nullptr) takeOldest();
  }
  std::vector<std::uint8_t> scratch;
  while (produced_ < offset) {
    if (scratch.empty()) {
      scratch.resize(static_cast<std::size_t>(std::min<std::uint64_t>(offset - produced_, kInputChunk)));
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(offset - produced_, scratch.size()));
    const Result<std::size_t> got = read(std::span(scratch).first(want));
    if (!got) return fail(got.error());
    if (*got == 0) break;
  }
  return produced_;
}

GzipReader::MemberStart GzipReader::memberStart() const {
  if (pool_) {
    // Before the first read, the first member is next.
    if (current_ == nullptr) return {.at = 0, .offset = produced_};
    // Members in blocks lie back to back, each as long as its header says.
    if (handed_ == current_->output.size()) return {.at = current_->at + current_->declaredBytes, .offset = produced_};
    return {.at = current_->at, .offset = produced_ - handed_};
  }
  // Past a member's trailer, the next member's header follows.
  if (memberEnded_) return {.at = position(), .offset = produced_};
  return {.at = headerAt_, .offset = memberOffset_};
}

}  // namespace kelvane::backup
