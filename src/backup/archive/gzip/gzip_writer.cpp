#include "backup/archive/gzip/gzip_writer.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

#include "backup/archive/gzip/block_header.h"
#include "support/thread/worker_thread.h"

namespace kelvane::backup {
namespace {

constexpr int kLevel = 6;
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
  bool done = false;
  std::optional<Error> failure;
};

void putLittleEndian32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Makes the block a gzip member of its own, inflatable without any other.
void compress(libdeflate_compressor& compressor, Block& block) {
  const std::size_t bound = libdeflate_deflate_compress_bound(&compressor, block.input.size());
  block.output.resize(kBlockHeaderSize + bound + kGzipTrailerSize);
  const std::size_t deflated = libdeflate_deflate_compress(&compressor, block.input.data(), block.input.size(),
                                                           block.output.data() + kBlockHeaderSize, bound);
  if (deflated == 0) {
    block.failure = Error("gzip: the compressor's output exceeded its own bound");
    return;
  }
  const std::size_t total = kBlockHeaderSize + deflated + kGzipTrailerSize;
  const auto header = blockHeader({.memberBytes = static_cast<std::uint32_t>(total), .offset = block.offset});
  std::copy(header.begin(), header.end(), block.output.begin());
  std::uint8_t* trailer = block.output.data() + kBlockHeaderSize + deflated;
  putLittleEndian32(trailer, libdeflate_crc32(0, block.input.data(), block.input.size()));
  putLittleEndian32(trailer + 4, static_cast<std::uint32_t>(block.input.size()));
  block.output.resize(total);
}

}  // namespace

// The caller fills one block at a time; full blocks wait in `queue_`, in
// stream order, for a worker, then for the writer thread, which hands them to
// the sink oldest first. A failure anywhere stops every thread and is what
// every later call returns.
class GzipWriter::Blocks {
 public:
  Blocks(ByteSink& out, unsigned threads) : out_(out), capacity_(kBlocksPerThread * threads) {
    current_ = spareBlock();
    // A thread that fails, by an error or an exception, stops the others and
    // leaves its failure for the caller's next call.
    const auto stopAll = [this](const Error& error) {
      const std::lock_guard lock(mutex_);
      halt(error);
    };
    Result<WorkerThread> writer = WorkerThread::start([this] { return writeLoop(); }, stopAll);
    if (!writer) {
      stopAll(writer.error().context("gzip"));
      return;
    }
    writer_ = std::move(*writer);
    for (unsigned i = 0; i < threads; ++i) {
      Result<WorkerThread> worker = WorkerThread::start([this] { return compressLoop(); }, stopAll);
      if (!worker) {
        // Fewer workers still compress everything; none cannot.
        if (workers_.empty()) stopAll(worker.error().context("gzip"));
        break;
      }
      workers_.push_back(std::move(*worker));
    }
  }

  ~Blocks() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wakeAll();
    // Joins them; a thread's failure has reached halt already.
    workers_.clear();
    writer_ = WorkerThread();
  }

  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;

  Status write(std::span<const std::uint8_t> bytes) {
    if (Status s = check(); !s) return s;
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

  void drain() {
    std::unique_lock lock(mutex_);
    roomMade_.wait(lock, [this] { return failure_ || queue_.empty(); });
  }

  // Hands over the last block and waits until every block has reached the sink.
  Status finish() {
    if (Status s = submit(true); !s) return s;
    std::unique_lock lock(mutex_);
    roomMade_.wait(lock, [this] { return failure_ || queue_.empty(); });
    if (failure_) return fail(*failure_);
    return {};
  }

 private:
  Status check() {
    const std::lock_guard lock(mutex_);
    if (failure_) return fail(*failure_);
    if (!current_) return fail("gzip: stream already finished");
    return {};
  }

  // Queues the block being filled and, unless it is the last, starts the
  // next one. Waits while the queue is full.
  Status submit(bool last) {
    std::unique_lock lock(mutex_);
    if (!current_) return fail("gzip: stream already finished");
    roomMade_.wait(lock, [this] { return failure_ || queue_.size() < capacity_; });
    if (failure_) return fail(*failure_);
    std::unique_ptr<Block> next;
    if (!last) {
      next = spareBlock();
      next->offset = current_->offset + current_->input.size();
    }
    queue_.push_back(std::move(current_));
    current_ = std::move(next);
    workReady_.notify_one();
    return {};
  }

  // A written block's buffers, reused, or a new block. Called under the lock.
  std::unique_ptr<Block> spareBlock() {
    if (spare_.empty()) {
      auto block = std::make_unique<Block>();
      block->input.reserve(kBlockSize);
      return block;
    }
    std::unique_ptr<Block> block = std::move(spare_.back());
    spare_.pop_back();
    block->input.clear();
    block->offset = 0;
    block->done = false;
    block->failure.reset();
    return block;
  }

  Status compressLoop() {
    const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(kLevel), &libdeflate_free_compressor);
    if (!compressor) return fail(Error("gzip: allocate a compressor: out of memory"));
    std::unique_lock lock(mutex_);
    for (;;) {
      workReady_.wait(lock, [this] { return stopping_ || claimed_ < queue_.size(); });
      if (stopping_) break;
      Block& block = *queue_[claimed_++];
      lock.unlock();
      compress(*compressor, block);
      lock.lock();
      block.done = true;
      if (&block == queue_.front().get()) blockDone_.notify_one();
    }
    return {};
  }

  Status writeLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      blockDone_.wait(lock, [this] { return stopping_ || (!queue_.empty() && queue_.front()->done); });
      if (stopping_) return {};
      Block& block = *queue_.front();
      lock.unlock();
      const Status written = block.failure ? Status(fail(*block.failure)) : out_.write(block.output);
      lock.lock();
      if (!written) {
        lock.unlock();
        return written;
      }
      spare_.push_back(std::move(queue_.front()));
      queue_.pop_front();
      --claimed_;
      roomMade_.notify_one();
    }
  }

  // Keeps the first failure and stops every thread. Called under the lock.
  void halt(Error error) {
    if (!failure_) failure_ = std::move(error);
    stopping_ = true;
    wakeAll();
  }

  void wakeAll() {
    workReady_.notify_all();
    blockDone_.notify_all();
    roomMade_.notify_all();
  }

  ByteSink& out_;
  const std::size_t capacity_;      // blocks queued at most
  std::unique_ptr<Block> current_;  // the caller's alone; null once finished

  std::mutex mutex_;
  std::condition_variable workReady_;          // workers: a block to take, or stop
  std::condition_variable blockDone_;          // the writer thread: the oldest block is compressed, or stop
  std::condition_variable roomMade_;           // the caller: a block reached the sink, or a failure
  std::deque<std::unique_ptr<Block>> queue_;   // oldest first
  std::size_t claimed_ = 0;                    // how many of the oldest a worker has taken
  std::vector<std::unique_ptr<Block>> spare_;  // written blocks, kept for their buffers
  std::optional<Error> failure_;
  bool stopping_ = false;

  std::vector<WorkerThread> workers_;
  WorkerThread writer_;
};

GzipWriter::GzipWriter(ByteSink& out, unsigned threads, GzipLayout layout) : out_(out) {
  crc_ = static_cast<std::uint32_t>(crc32(0, Z_NULL, 0));
  if (layout == GzipLayout::kBlocks) {
    blocks_ = std::make_unique<Blocks>(out, std::clamp(threads, 1u, kMaxThreads));
    return;
  }
  chunk_.resize(kChunk);
  const int code = deflateInit2(&stream_, kLevel, Z_DEFLATED, kRawDeflate, kMemLevel, Z_DEFAULT_STRATEGY);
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
