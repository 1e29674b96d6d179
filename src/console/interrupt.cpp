#include "console/interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <map>
#include <mutex>

#include "support/thread/worker_thread.h"

namespace kelvane::console {
namespace {

struct LeftEntry {
  std::string note;
  std::string document;
};

struct State {
  std::mutex mutex;  // the entries, and the removal of each; the left-behind notes
  std::map<std::uint64_t, std::filesystem::path> entries;
  std::map<std::uint64_t, LeftEntry> left;
  std::uint64_t next = 1;
  std::mutex exitMutex;  // held by whichever thread ends the process
};

// Never destroyed: the signal thread may still use it while the process
// exits.
State& state() {
  static State* const s = new State;
  return *s;
}

std::atomic<int> received{0};
std::atomic<bool> started{false};
std::atomic<bool> progressShown{false};
std::atomic<bool> promptOpen{false};

// The signals to take: a signal the process started with ignored stays
// ignored, as nohup, or a shell starting a job in the background, meant it.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signal);
  }
  return set;
}

void writeAll(std::string_view text, int descriptor = STDERR_FILENO) {
  while (!text.empty()) {
    const ssize_t n = ::write(descriptor, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Removes what the run registered, writes the documents of what it leaves,
// says `line` with the notes of what it leaves and ends the process here;
// the caller holds the exit mutex. Nothing here allocates: memory may have
// run out.
[[noreturn]] void endWith(std::string_view line, int status) {
  const std::lock_guard lock(state().mutex);
  for (const auto& [id, path] : state().entries) ::unlink(path.c_str());
  for (const auto& [id, left] : state().left) writeAll(left.document, STDOUT_FILENO);
  if (progressShown.load()) writeAll("\r\x1b[K");
  if (promptOpen.load()) writeAll("\n");
  writeAll(line);
  for (const auto& [id, left] : state().left) {
    writeAll("; ");
    writeAll(left.note);
  }
  writeAll("\n");
  ::_exit(status);
}

// The run did not stop by itself. The main thread may be ending the process
// already, in which case this waits for it for ever.
[[noreturn]] void endNow(int signal) {
  state().exitMutex.lock();
  endWith("error: interrupted", 128 + signal);
}

// Waits for a second signal until `deadline`; false when it passed first.
bool secondSignalBefore(const sigset_t& set, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{
        static_cast<time_t>(seconds.count()),
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    if (::sigtimedwait(&set, nullptr, &wait) > 0) return true;
    if (errno != EINTR && errno != EAGAIN) return false;
  }
}

void takeSignals(std::chrono::milliseconds grace, sigset_t set) {
  int signal = 0;
  while (::sigwait(&set, &signal) != 0) {
  }
  received.store(signal);
  if (!promptOpen.load()) (void)secondSignalBefore(set, std::chrono::steady_clock::now() + grace);
  endNow(signal);
}

}  // namespace

void startInterruptHandling(std::chrono::milliseconds grace) {
  if (started.exchange(true)) return;
  const sigset_t set = handledSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Result<WorkerThread> taker = WorkerThread::start([grace, set]() -> Status {
    takeSignals(grace, set);
    return {};
  });
  if (!taker) {
    // Without the thread the signals keep their default action: the run
    // still ends, only without its clean-up.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  taker->detach();
}

void endOutOfMemory() {
  // Whoever holds the mutex is ending the process, possibly this very thread
  // after claimExit: waiting could be for ever, so end at once.
  if (!state().exitMutex.try_lock()) ::_exit(1);
  endWith("error: out of memory", 1);
}

void noteProgressShown(bool shown) { progressShown.store(shown); }

void notePromptOpen(bool open) { promptOpen.store(open); }

bool stopRequested() { return received.load() != 0; }

int interruptSignal() { return received.load(); }

void claimExit() {
  state().exitMutex.lock();  // held until the process ends
}

Scratch::Scratch(std::filesystem::path path) {
  const std::lock_guard lock(state().mutex);
  id_ = state().next++;
  state().entries.emplace(id_, std::move(path));
}

Scratch::~Scratch() { forget(); }

void Scratch::remove() {
  const std::lock_guard lock(state().mutex);
  const auto entry = state().entries.find(id_);
  if (entry == state().entries.end()) return;
  ::unlink(entry->second.c_str());
  state().entries.erase(entry);
}

void Scratch::forget() {
  const std::lock_guard lock(state().mutex);
  state().entries.erase(id_);
}

LeftBehind::LeftBehind(std::string note, std::string document) {
  const std::lock_guard lock(state().mutex);
  id_ = state().next++;
  state().left.emplace(id_, LeftEntry{.note = std::move(note), .document = std::move(document)});
}

LeftBehind::~LeftBehind() {
  const std::lock_guard lock(state().mutex);
  state().left.erase(id_);
}

}  // namespace kelvane::console
