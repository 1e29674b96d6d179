#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace kelvane::console {

// Whether a command shows progress: standard error is a terminal that takes
// control sequences and --no-progress was not given. Scripts, CI and cron see no byte of it.
bool progressWanted(bool noProgress);

// The --no-progress switch, the same on every command that has it.
void addNoProgressFlag(CLI::App& app, bool& noProgress);

// One line of progress on the error stream, redrawn in place at most
// 10 times a second and cut to the terminal's width. Erase it with clear()
// before writing anything else there, so that every other message reads as
// it would without it; destroying the reporter erases it too. Updates may
// come from any thread.
class Progress {
 public:
  Progress(std::ostream& err, bool enabled);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool enabled() const { return enabled_; }

  // Redraws the line with makeLine() when a redraw is due; makeLine is not
  // called otherwise. Nothing shows in the first tenth of a second, so that
  // quick work draws nothing at all.
  template <typename MakeLine>
  void update(MakeLine&& makeLine) {
    if (!enabled_) return;
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDraw_ < kInterval) return;
    lastDraw_ = now;
    draw(makeLine());
  }

  // Erases the line, if one is shown.
  void clear();

  static constexpr std::chrono::milliseconds kInterval{100};

 private:
  void draw(std::string_view line);

  std::ostream& err_;
  const bool enabled_;
  std::mutex mutex_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point lastDraw_;
};

// Prints each warning the moment a command's library call gives it, after
// erasing the progress line. Warnings quote names from the database or the
// archive, so control characters are escaped: a warning stays one line and
// cannot steer the terminal.
std::function<void(std::string_view)> warningPrinter(std::ostream& err, Progress& progress);

// Throughput and time for progress lines: "1.5 MB/s", "1200/s", "3m04s".
std::string byteRate(double bytesPerSecond);
std::string countRate(double perSecond);
std::string duration(std::chrono::seconds left);

// Seconds since `start`, never zero, for rates.
double secondsSince(std::chrono::steady_clock::time_point start);

}  // namespace kelvane::console
