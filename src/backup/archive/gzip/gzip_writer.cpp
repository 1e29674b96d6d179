#include "backup/archive/gzip/gzip_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace kelvane::backup {
namespace {

constexpr int kLevel = 6;
constexpr int kRawDeflate = -15;  // negative window bits: no zlib wrapper
constexpr int kMemLevel = 8;
constexpr std::size_t kChunk = 64 * 1024;

// How far back DEFLATE may refer, and so how much of the input before a block
// primes its compressor.
constexpr std::size_t kWindow = 32 * 1024;
static_assert(GzipWriter::kBlockSize >= kWindow, "a block's dictionary is the tail of the one before it");
// Blocks in flight per worker: enough that a worker rarely waits for an
// earlier block to reach the sink, few enough to keep memory flat.
constexpr std::size_t kBlocksPerThread = 3;
// Room beyond deflateBound for what ends a block on a byte boundary.
constexpr std::size_t kEndingRoom = 64;

constexpr std::array<std::uint8_t, 10> kHeader{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

Error zlibError(const char* what, int code, const z_stream& stream) {
  return Error(fmt::format("{}: {}", what, stream.msg != nullptr ? stream.msg : zError(code)));
}

// One piece of the input, and its DEFLATE bytes once a worker is done with it.
struct Block {
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> dictionary;  // the kWindow bytes before `input`; fewer at the start
  std::vector<std::uint8_t> output;
  std::uint32_t crc = 0;
  bool last = false;  // ends the DEFLATE stream
  bool done = false;
  std::optional<Error> failure;
};

// Runs deflate with `flush` until it has taken all its input and given all
// its output, growing `out` as needed; `produced` counts the bytes in `out`.
bool deflateAll(z_stream& stream, int flush, std::vector<std::uint8_t>& out, std::size_t& produced) {
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2 + kEndingRoom);
    stream.next_out = out.data() + produced;
    stream.avail_out = static_cast<uInt>(out.size() - produced);
    const int code = deflate(&stream, flush);
    produced = out.size() - stream.avail_out;
    if (code == Z_STREAM_ERROR) return false;
    if (flush == Z_FINISH) {
      if (code == Z_STREAM_END) return true;
    } else if (stream.avail_out != 0 || code == Z_BUF_ERROR) {
      return true;  // Z_BUF_ERROR here only says there was nothing left to do
    }
  }
}

// Compresses one block so that its bytes can follow the previous block's:
// primed with the data before it, and, unless it is the last, ended on a byte
// boundary without ending the stream.
void compress(z_stream& stream, Block& block) {
  block.crc = static_cast<std::uint32_t>(crc32(0, block.input.data(), static_cast<uInt>(block.input.size())));
  deflateReset(&stream);
  if (!block.dictionary.empty()) {
    deflateSetDictionary(&stream, block.dictionary.data(), static_cast<uInt>(block.dictionary.size()));
  }
  block.output.resize(deflateBound(&stream, static_cast<uLong>(block.input.size())) + kEndingRoom);
  std::size_t produced = 0;
  stream.next_in = block.input.data();
  stream.avail_in = static_cast<uInt>(block.input.size());
  bool ok = deflateAll(stream, block.last ? Z_FINISH : Z_BLOCK, block.output, produced);
  if (ok && !block.last) {
    // Z_BLOCK leaves up to seven bits of the last code pending. An odd count
    // takes an empty stored block (Z_SYNC_FLUSH) to reach a byte boundary;
    // an even one is cheaper to fill with empty fixed blocks of ten bits each.
    int bits = 0;
    deflatePending(&stream, nullptr, &bits);
    if ((bits & 1) != 0) {
      ok = deflateAll(stream, Z_SYNC_FLUSH, block.output, produced);
    } else if ((bits & 7) != 0) {
      do {
        ok = deflatePrime(&stream, 10, 2) == Z_OK && deflatePending(&stream, nullptr, &bits) == Z_OK;
      } while (ok && (bits & 7) != 0);
      ok = ok && deflateAll(stream, Z_BLOCK, block.output, produced);
    }
  }
  if (!ok) block.failure = zlibError("gzip", Z_STREAM_ERROR, stream);
  block.output.resize(produced);
}

}  // namespace

// The caller fills one block at a time; full blocks wait in `queue_`, in
// stream order, for a worker, then for the writer thread, which hands them to
// the sink oldest first and folds their CRC-32s into one. A failure anywhere
// stops every thread and is what every later call returns.
class GzipWriter::Parallel {
 public:
  Parallel(ByteSink& out, unsigned threads) : out_(out), capacity_(kBlocksPerThread * threads) {
    crc_ = static_cast<std::uint32_t>(crc32(0, Z_NULL, 0));
    current_ = std::make_unique<Block>();
    current_->input.reserve(kBlockSize);
    try {
      writer_ = std::thread([this] { writeLoop(); });
      for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { compressLoop(); });
    } catch (const std::system_error& e) {
      const std::lock_guard lock(mutex_);
      halt(Error(fmt::format("gzip: start compression threads: {}", e.what())));
    }
  }

  ~Parallel() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wakeAll();
    for (std::thread& worker : workers_) worker.join();
    if (writer_.joinable()) writer_.join();
  }

  Parallel(const Parallel&) = delete;
  Parallel& operator=(const Parallel&) = delete;

  Status write(std::span<const std::uint8_t> bytes) {
    if (Status s = check(); !s) return s;
    while (!bytes.empty()) {
      // A full block waits for more input, so that the last one can end the stream.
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

  // Hands over the last block and waits until every block has reached the
  // sink; returns the CRC-32 of all the input.
  Result<std::uint32_t> finish() {
    if (Status s = submit(true); !s) return fail(s.error());
    std::unique_lock lock(mutex_);
    roomMade_.wait(lock, [this] { return failure_ || queue_.empty(); });
    if (failure_) return fail(*failure_);
    return crc_;
  }

 private:
  Status check() {
    const std::lock_guard lock(mutex_);
    if (failure_) return fail(*failure_);
    if (!current_) return fail("gzip: stream already finished");
    return {};
  }

  // Queues the block being filled and, unless it is the last, starts the next
  // one with its tail as the dictionary. Waits while the queue is full.
  Status submit(bool last) {
    std::unique_lock lock(mutex_);
    if (!current_) return fail("gzip: stream already finished");
    roomMade_.wait(lock, [this] { return failure_ || queue_.size() < capacity_; });
    if (failure_) return fail(*failure_);
    std::unique_ptr<Block> next;
    if (!last) {
      next = spareBlock();
      const std::vector<std::uint8_t>& input = current_->input;
      next->dictionary.assign(input.end() - static_cast<std::ptrdiff_t>(std::min(input.size(), kWindow)), input.end());
    }
    current_->last = last;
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
    block->dictionary.clear();
    block->crc = 0;
    block->last = false;
    block->done = false;
    block->failure.reset();
    return block;
  }

  void compressLoop() {
    z_stream stream{};
    const int code = deflateInit2(&stream, kLevel, Z_DEFLATED, kRawDeflate, kMemLevel, Z_DEFAULT_STRATEGY);
    std::unique_lock lock(mutex_);
    if (code != Z_OK) {
      halt(zlibError("gzip", code, stream));
      return;
    }
    for (;;) {
      workReady_.wait(lock, [this] { return stopping_ || claimed_ < queue_.size(); });
      if (stopping_) break;
      Block& block = *queue_[claimed_++];
      lock.unlock();
      compress(stream, block);
      lock.lock();
      block.done = true;
      if (&block == queue_.front().get()) blockDone_.notify_one();
    }
    lock.unlock();
    deflateEnd(&stream);
  }

  void writeLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      blockDone_.wait(lock, [this] { return stopping_ || (!queue_.empty() && queue_.front()->done); });
      if (stopping_) return;
      Block& block = *queue_.front();
      lock.unlock();
      const Status written = block.failure ? Status(fail(*block.failure)) : out_.write(block.output);
      lock.lock();
      if (!written) {
        halt(written.error());
        return;
      }
      crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, block.crc, static_cast<z_off_t>(block.input.size())));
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
  std::uint32_t crc_ = 0;                      // of the blocks that reached the sink
  std::optional<Error> failure_;
  bool stopping_ = false;

  std::vector<std::thread> workers_;
  std::thread writer_;
};

GzipWriter::GzipWriter(ByteSink& out, unsigned threads) : out_(out) {
  crc_ = static_cast<std::uint32_t>(crc32(0, Z_NULL, 0));
  if (threads > 1) {
    parallel_ = std::make_unique<Parallel>(out, std::min(threads, kMaxThreads));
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
  if (!started_) {
    started_ = true;
    if (Status s = remember(out_.write(kHeader)); !s) return s;
  }
  if (parallel_) {
    length_ += static_cast<std::uint32_t>(bytes.size());
    return remember(parallel_->write(bytes));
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
  if (parallel_) parallel_->drain();
}

Status GzipWriter::finish() {
  if (Status s = write({}); !s) return s;  // an archive always has its header
  if (parallel_) {
    const Result<std::uint32_t> crc = parallel_->finish();
    if (!crc) return remember(fail(crc.error()));
    crc_ = *crc;
  } else if (Status s = deflateInto(Z_FINISH); !s) {
    return s;
  }
  std::array<std::uint8_t, 8> trailer{};
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<std::uint8_t>(crc_ >> (8 * i));
    trailer[4 + i] = static_cast<std::uint8_t>(length_ >> (8 * i));
  }
  return remember(out_.write(trailer));
}

}  // namespace kelvane::backup
