#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "backup/archive/gzip/block_header.h"
#include "backup/archive/gzip/inflater.h"
#include "backup/archive/gzip/member_pool.h"
#include "support/error/error.h"
#include "support/io/byte_source.h"

namespace kelvane::backup {

// Decompresses a stream of one or more gzip members back to back as one
// stream, each member's CRC-32 and length checked when its end is reached.
// The source is borrowed.
//
// Members whose headers give their length (the block layout) are cut out of
// the source by that length and inflated on `threads` workers, ahead of the
// caller and handed on in order; their place in the uncompressed stream,
// which the header gives too, must be where the members before them end.
// From the first member without that field on, or with one thread, the rest
// is inflated on the caller's thread as one stream.
class GzipReader : public ByteSource {
 public:
  // More workers than this only cost memory: together they inflate several
  // times faster than the caller's own work on the stream (hashing it, say)
  // goes.
  static constexpr unsigned kMaxThreads = 8;

  // Where a member starts: its header's first byte in the source, and
  // where its data begins in the uncompressed stream. Every member is a
  // DEFLATE stream of its own, so a reader can start at any of them.
  struct MemberStart {
    std::uint64_t at = 0;
    std::uint64_t offset = 0;
    bool operator==(const MemberStart&) const = default;
  };

  // Reads the first member's header at once, so that input that is not gzip
  // fails here, as "archive is not gzip: <why>", rather than at the first
  // read. A failure of the source itself keeps its own text. A source that
  // begins at a member in the middle of a file gives that member's `offset`,
  // where the data of members in blocks is checked to begin.
  static Result<std::unique_ptr<GzipReader>> start(ByteSource& in, InflateBackend backend = defaultInflateBackend(),
                                                   unsigned threads = 1, std::uint64_t offset = 0);
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Fills some of `into`; 0 only at the end of the last member.
  Result<std::size_t> read(std::span<std::uint8_t> into) override;
  // Decompresses what is left of the current member, discarding it, so that
  // its CRC-32 and length are checked; looks at nothing beyond that member.
  Status finishMember();
  // Moves on to stream offset `offset`, at or past the next byte read, and
  // returns where the stream stands: `offset`, or less where it ends first.
  // Members in blocks that end before byte `offset - 1` are cut out of the
  // source by their headers' lengths and dropped uninflated, their CRC-32s
  // and lengths unchecked: for a caller that has another reader check them,
  // up to that byte. Everything else is inflated and dropped, as reading it
  // would.
  Result<std::uint64_t> skipTo(std::uint64_t offset);
  // Whether members are being read in blocks, on several threads.
  bool inBlocks() const { return pool_ != nullptr; }
  // The member the next byte read comes from, as positions in this reader's
  // source and stream (counted from the offset it started at). At the very
  // end of a member it may still be that member.
  MemberStart memberStart() const;

 private:
  GzipReader(ByteSource& in, std::unique_ptr<Inflater> inflater);
  // Reads more of the source behind what is buffered; false at its end.
  Result<bool> refill();
  // Makes `count` bytes available; false when the source ends first.
  Result<bool> have(std::size_t count);
  // A member's header, from the next byte on; `first` when it is the file's
  // first, whose faults say the file is not gzip.
  Status readHeader(bool first);
  // Its steps: the fixed ten bytes, which give the flags; the extra field,
  // which may hold the block field; a name or comment, skipped; and the
  // header's own CRC, over every byte taken before it.
  Result<std::uint8_t> readFixedHeader(bool first);
  Status readExtraField(bool first);
  Status skipHeaderText(bool first);
  Status checkHeaderCrc(bool first);
  static Error headerFault(bool first, std::string_view why);
  // Why bytes that should begin a member do not, in this tool's words.
  std::string notGzip(bool first);
  // Makes `count` bytes of the header available, or fails as a header cut short.
  Status needHeaderBytes(bool first, std::size_t count);
  // Takes `count` available bytes of the header into its CRC.
  const std::uint8_t* takeHeaderBytes(std::size_t count);
  Result<std::size_t> inflateSome(std::span<std::uint8_t> into);
  // A member inflated on this thread checked against its field, as the
  // pool checks those it inflates: where its data begins and that its
  // length is one a member may have, before any is inflated, and its
  // length, once it ends. Only the members in blocks
  // before any member without the field are: a file of another writer's
  // members after them may hold blocks that count from a start of their own.
  Status checkPlace();
  Status checkLength() const;
  std::span<const std::uint8_t> buffered() const { return {input_.data() + begin_, end_ - begin_}; }
  std::uint64_t position() const { return sourceBytes_ - (end_ - begin_); }

  // The block layout: members cut out and handed to the pool, and taken back.
  Result<std::size_t> readMembers(std::span<std::uint8_t> into);
  // Hands members to the pool while it has room.
  void readAhead();
  // Takes the oldest member in flight as the one being handed on; false
  // when none is, and the rest (if any) is one stream.
  bool takeOldest();
  // Drops the members in flight and cuts out, uninflated, those after them
  // that end before byte `offset - 1`, while members in blocks follow.
  void dropMembersBefore(std::uint64_t offset);
  // The member whose header was just read, its body read from the source;
  // a job that carries the failure when the header does not fit the stream.
  std::unique_ptr<MemberJob> takeMember();
  // A job for the member whose header was just read, empty.
  std::unique_ptr<MemberJob> spareMember();
  // A job that ends the reading ahead with a failure the caller meets in its
  // turn.
  std::unique_ptr<MemberJob> failedMember(Error error);
  // A stopped pool takes the job all the same, and hands it back with the
  // failure that stopped it, in its turn: the caller meets that failure at
  // the latest there.
  void submit(std::unique_ptr<MemberJob> job) { (void)pool_->submit(std::move(job)); }
  void submitMember() { submit(takeMember()); }
  void submitFailure(Error error) { submit(failedMember(std::move(error))); }

  ByteSource& in_;
  std::unique_ptr<Inflater> inflater_;
  std::vector<std::uint8_t> input_;
  std::size_t begin_ = 0, end_ = 0;
  std::uint64_t sourceBytes_ = 0;  // read from the source so far
  bool memberEnded_ = false;
  bool placeChecked_ = false;
  bool blocksEnded_ = false;          // a member without the field has been met
  std::optional<Error> lengthFault_;  // met as a member ended; every later read fails with it
  std::uint64_t produced_ = 0;        // stream offset of the next byte read hands on
  std::uint64_t memberOffset_ = 0;    // stream offset of the member inflated on this thread

  // What the last header read said.
  std::uint64_t headerAt_ = 0;
  std::size_t headerBytes_ = 0;
  std::uint32_t headerCrc_ = 0;  // of its bytes taken so far
  std::optional<BlockField> field_;

  std::unique_ptr<MemberPool> pool_;   // while members are read in blocks
  bool readingAhead_ = false;          // members with the field may follow
  std::uint64_t nextOffset_ = 0;       // where the next member's data is due in the stream
  MemberJob* current_ = nullptr;       // the member being handed on
  std::optional<Error> currentFault_;  // met after its output; it stays current
  std::size_t handed_ = 0;             // how much of its output
};

}  // namespace kelvane::backup
