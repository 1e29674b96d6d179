/*
 * Draws and erases a single status line on the error stream, and formats the rates and times such
 * a line shows. Drawing erases the old line, writes the new one cut to the terminal's width and
 * records that it is up, both in the object and for the interrupt handling; clearing reverses both
 * records. Drawing relies on its caller holding the mutex, while clearing takes it itself.
 */
#include "console/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>

#include "console/interrupt.h"
#include "console/terminal.h"
#include "support/text/human_bytes.h"
#include "support/text/quote.h"

namespace kelvane::console {
namespace {

constexpr std::string_view kErase = "\r\x1b[K";

// The terminal's columns, less one so that the cursor never wraps; 79 when
// the terminal does not say.
std::size_t usableColumns() {
  winsize size{};
  // 80 columns give 79. A reported width of 0 or 1 takes the fallback, so the result is never 0.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1U;
  return 79;
}

// `line` cut to `columns` characters, never inside a UTF-8 sequence.
std::string_view fitted(std::string_view line, std::size_t columns) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    // Continuation bytes have the form 10xxxxxx and belong to a character already counted.
    if ((byte & 0xC0) == 0x80) continue;
    // The cut falls at the first byte of the character that no longer fits: with 3 columns, "abcd"
    // stops at index 3 and gives "abc".
    if (characters++ == columns) return line.substr(0, i);
  }
  return line;
}

}  // namespace

void addNoProgressFlag(CLI::App& app, bool& noProgress) {
  app.add_flag("--no-progress", noProgress, "show no progress line, even when standard error is a terminal");
}

bool progressWanted(bool noProgress) { return !noProgress && isTerminal(STDERR_FILENO) && terminalTakesControls(); }

Progress::Progress(std::ostream& err, bool enabled)
    : err_(err), enabled_(enabled), lastDraw_(std::chrono::steady_clock::now()) {}

Progress::~Progress() { clear(); }

void Progress::draw(std::string_view line) {
  err_ << kErase << fitted(line, usableColumns()) << std::flush;
  shown_ = true;
  noteProgressShown(true);
}

void Progress::clear() {
  if (!enabled_) return;
  const std::lock_guard lock(mutex_);
  if (!shown_) return;
  err_ << kErase << std::flush;
  shown_ = false;
  noteProgressShown(false);
}

std::string byteRate(double bytesPerSecond) {
  return humanBytes(static_cast<std::int64_t>(std::llround(bytesPerSecond))) + "/s";
}

std::string countRate(double perSecond) { return fmt::format("{}/s", std::llround(perSecond)); }

std::string duration(std::chrono::seconds left) {
  const auto total = left.count();
  if (total < 60) return fmt::format("{}s", total);
  if (total < 3600) return fmt::format("{}m{:02}s", total / 60, total % 60);
  // Seconds are dropped from an hour up: 3725 gives "1h02m".
  return fmt::format("{}h{:02}m", total / 3600, total % 3600 / 60);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The floor of one millisecond keeps a rate divided by this finite.
  return seconds > 1e-3 ? seconds : 1e-3;
}

std::function<void(std::string_view)> warningPrinter(std::ostream& err, Progress& progress) {
  // Both references are captured, so the stream and the reporter must outlive the returned
  // function.
  return [&err, &progress](std::string_view text) {
    progress.clear();
    err << "warning: " << escapeControls(text) << '\n' << std::flush;
  };
}

}  // namespace kelvane::console
