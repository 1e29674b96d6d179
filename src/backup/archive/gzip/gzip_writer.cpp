#include "backup/archive/gzip/gzip_writer.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "backup/archive/gzip/block_header.h"
#include "support/thread/ordered_pool.h"
#include "support/thread/worker_thread.h"

namespace kelvane::backup {
namespace {

constexpr int kRawDeflate = -15;  // negative window bits: no zlib wrapper
constexpr int kMemLevel = 8;
constexpr std::size_t kChunk = 64 * 1024;

// Blocks in flight per worker: enough that a worker rarely waits for an
// earlier block to reach the sink, few enough to keep memory flat.
constexpr std::size_t kBlocksPerThread = 2;

constexpr std::array<std::uint8_t, 10> kHeader{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

Error zlibError(const char* what, int code, const z_stream& stream) {
  return Error(fmt::format("{}: {}", what, stream.msg != nullptr ? stream.msg : zError(code)));
}

// One piece of the input, and its gzip member once a worker is done with it.
struct Block {
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> output;
  std::uint64_t offset = 0;  // of the input's first byte in the whole stream
};

void putLittleEndian32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Makes the block a gzip member of its own, inflatable without any other.
Status compress(libdeflate_compressor& compressor, Block& block) {
  const std::size_t bound = libdeflate_deflate_compress_bound(&compressor, block.input.size());
  block.output.resize(kBlockHeaderSize + bound + kGzipTrailerSize);
  const std::size_t deflated = libdeflate_deflate_compress(&compressor, block.input.data(), block.input.size(),
                                                           block.output.data() + kBlockHeaderSize, bound);
  if (deflated == 0) return fail("gzip: the compressor's output exceeded its own bound");
  const std::size_t total = kBlockHeaderSize + deflated + kGzipTrailerSize;
  const auto header = blockHeader({.memberBytes = static_cast<std::uint32_t>(total), .offset = block.offset});
  std::copy(header.begin(), header.end(), block.output.begin());
  std::uint8_t* trailer = block.output.data() + kBlockHeaderSize + deflated;
  putLittleEndian32(trailer, libdeflate_crc32(0, block.input.data(), block.input.size()));
  putLittleEndian32(trailer + 4, static_cast<std::uint32_t>(block.input.size()));
  block.output.resize(total);
  return {};
}

using BlockPool = OrderedPool<Block>;

}  // namespace

// The caller fills one block at a time; full blocks go to the pool, whose
// workers compress them side by side, and a writer thread of its own hands
// them to the sink oldest first. A failure anywhere stops the pool and is
// what every later call returns.
class GzipWriter::Blocks {
 public:
  static Result<std::unique_ptr<Blocks>> start(ByteSink& out, unsigned threads, int level) {
    std::vector<BlockPool::Step> steps;
    for (unsigned i = 0; i < threads; ++i) {
      std::shared_ptr<libdeflate_compressor> compressor(libdeflate_alloc_compressor(level),
                                                        &libdeflate_free_compressor);
      if (!compressor) return fail(Error("gzip: allocate a compressor: out of memory"));
      steps.emplace_back([compressor](Block& block) { return compress(*compressor, block); });
    }
    Result<std::unique_ptr<BlockPool>> pool = BlockPool::start(std::move(steps), kBlocksPerThread * threads);
    if (!pool) return fail(pool.error().context("gzip"));
    std::unique_ptr<Blocks> blocks(new Blocks(out, std::move(*pool)));
    // The writer's failure, by an error or an exception, stops the pool.
    Result<WorkerThread> writer = WorkerThread::start([b = blocks.get()] { return b->writeLoop(); },
                                                      [b = blocks.get()](const Error& e) { b->pool_->halt(e); });
    if (!writer) return fail(writer.error().context("gzip"));
    blocks->writer_ = std::move(*writer);
    return blocks;
  }

  ~Blocks() {
    // Nothing more reaches the sink; the pool's workers go as it does.
    pool_->halt(Error("gzip: the stream was abandoned"));
    writer_ = WorkerThread();  // joins it
  }

  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;

  Status write(std::span<const std::uint8_t> bytes) {
    if (Status s = pool_->status(); !s) return s;
    if (!current_) return fail("gzip: stream already finished");
    while (!bytes.empty()) {
      // A full block waits for more input, so that no empty member ends the file.
      if (current_->input.size() == kBlockSize) {
        if (Status s = submit(false); !s) return s;
      }
      const std::size_t take = std::min(bytes.size(), kBlockSize - current_->input.size());
      current_->input.insert(current_->input.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
    }
    return {};
  }

  void drain() { pool_->drain(); }

  // Hands over the last block and waits until every block has reached the sink.
  Status finish() {
    if (Status s = submit(true); !s) return s;
    pool_->close();
    pool_->drain();
    return pool_->status();
  }

 private:
  Blocks(ByteSink& out, std::unique_ptr<BlockPool> pool) : out_(out), pool_(std::move(pool)) {
    current_ = spareBlock();
  }

  // Queues the block being filled and, unless it is the last, starts the
  // next one. Waits while the pool is full.
  Status submit(bool last) {
    if (!current_) return fail("gzip: stream already finished");
    std::unique_ptr<Block> next;
    if (!last) {
      next = spareBlock();
      next->offset = current_->offset + current_->input.size();
    }
    const Status submitted = pool_->submit(std::move(current_));
    current_ = std::move(next);
    return submitted;
  }

  // A written block's buffers, reused, or a new block.
  std::unique_ptr<Block> spareBlock() {
    std::unique_ptr<Block> block = pool_->spare();
    block->input.clear();
    block->input.reserve(kBlockSize);
    block->offset = 0;
    return block;
  }

  Status writeLoop() {
    for (;;) {
      const BlockPool::Finished oldest = pool_->oldest();
      // Once the pool has stopped, on a failure of any thread, nothing more
      // reaches the sink; the failure is the pool's already.
      if (oldest.job == nullptr || !pool_->status()) return {};
      if (Status s = out_.write(oldest.job->output); !s) return s;
      pool_->release();
    }
  }

  ByteSink& out_;
  std::unique_ptr<BlockPool> pool_;
  std::unique_ptr<Block> current_;  // the caller's alone; null once finished
  WorkerThread writer_;
};

GzipWriter::GzipWriter(ByteSink& out, unsigned threads, GzipLayout layout, int level) : out_(out) {
  level = std::clamp(level, kMinLevel, kMaxLevel);
  crc_ = static_cast<std::uint32_t>(crc32(0, Z_NULL, 0));
  if (layout == GzipLayout::kBlocks) {
    Result<std::unique_ptr<Blocks>> blocks = Blocks::start(out, std::clamp(threads, 1u, kMaxThreads), level);
    if (blocks) {
      blocks_ = std::move(*blocks);
    } else {
      failure_ = blocks.error();
    }
    return;
  }
  chunk_.resize(kChunk);
  const int code = deflateInit2(&stream_, level, Z_DEFLATED, kRawDeflate, kMemLevel, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) {
    failure_ = zlibError("gzip", code, stream_);
    return;
  }
  streamReady_ = true;
}

GzipWriter::~GzipWriter() {
  if (streamReady_) deflateEnd(&stream_);
}

Status GzipWriter::remember(Status status) {
  if (!status && !failure_) failure_ = status.error();
  return status;
}

Status GzipWriter::write(std::span<const std::uint8_t> bytes) {
  if (failure_) return fail(*failure_);
  if (blocks_) return remember(blocks_->write(bytes));
  if (!started_) {
    started_ = true;
    if (Status s = remember(out_.write(kHeader)); !s) return s;
  }
  while (!bytes.empty()) {
    // zlib counts in 32-bit units; feed it in pieces it can count.
    const std::size_t piece = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    crc_ = static_cast<std::uint32_t>(crc32(crc_, bytes.data(), static_cast<uInt>(piece)));
    length_ += static_cast<std::uint32_t>(piece);
    stream_.next_in = const_cast<Bytef*>(bytes.data());
    stream_.avail_in = static_cast<uInt>(piece);
    if (Status s = deflateInto(Z_NO_FLUSH); !s) return s;
    bytes = bytes.subspan(piece);
  }
  return {};
}

Status GzipWriter::deflateInto(int flush) {
  for (;;) {
    stream_.next_out = chunk_.data();
    stream_.avail_out = static_cast<uInt>(chunk_.size());
    const int code = deflate(&stream_, flush);
    if (code == Z_STREAM_ERROR) return remember(fail(zlibError("gzip", code, stream_)));
    const std::size_t produced = chunk_.size() - stream_.avail_out;
    if (produced > 0) {
      if (Status s = remember(out_.write(std::span(chunk_.data(), produced))); !s) return s;
    }
    if (flush == Z_FINISH ? code == Z_STREAM_END : stream_.avail_out != 0) return {};
  }
}

void GzipWriter::drain() {
  if (blocks_) blocks_->drain();
}

Status GzipWriter::finish() {
  if (failure_) return fail(*failure_);
  if (blocks_) return remember(blocks_->finish());
  if (Status s = write({}); !s) return s;  // an archive always has its header
  if (Status s = deflateInto(Z_FINISH); !s) return s;
  std::array<std::uint8_t, kGzipTrailerSize> trailer{};
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<std::uint8_t>(crc_ >> (8 * i));
    trailer[4 + i] = static_cast<std::uint8_t>(length_ >> (8 * i));
  }
  return remember(out_.write(trailer));
}

}  // namespace kelvane::backup
