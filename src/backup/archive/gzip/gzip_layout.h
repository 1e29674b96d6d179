#pragma once

namespace kelvane::backup {

// How an archive's gzip stream is laid out.
enum class GzipLayout {
  // One member, zlib's DEFLATE stream from start to end: readable only from
  // its start, on one core.
  kSingleStream,
  // A member per block of input, each compressed on its own and saying in
  // its header how long it is, so that a reader can inflate the members side
  // by side or start at any of them. Every gzip reader reads the members back
  // to back as one stream.
  kBlocks,
};

// What an archive written on `threads` threads gets unless asked otherwise:
// one thread has no blocks to compress side by side, so it writes the single
// stream, which is a little smaller.
constexpr GzipLayout defaultLayout(unsigned threads) {
  return threads > 1 ? GzipLayout::kBlocks : GzipLayout::kSingleStream;
}

}  // namespace kelvane::backup
