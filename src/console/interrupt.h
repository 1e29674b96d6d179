#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvane::console {

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by one
// thread of their own, which records the first and asks the run to stop; the
// run's loops see it through stopRequested and end with kErrInterrupted, and
// the entry point removes what the run left and exits with 128 + the signal.
// A run stuck in a call that does not return (a server that stopped
// answering) is ended by the signal thread itself after `grace`, or at once
// on a second signal: it removes every registered scratch path, says
// "error: interrupted" (naming what a LeftBehind registered) and exits.
//
// Call first thing in main, before any other thread exists, so that every
// thread inherits the blocked signals. Later calls do nothing.
void startInterruptHandling(std::chrono::milliseconds grace);

// True once a signal asked the run to stop.
bool stopRequested();
// The signal that did, or 0.
int interruptSignal();

// Called by the main thread as it ends the process, after its own clean-up:
// waits out a clean-up the signal thread is doing, and keeps it from
// starting one afterwards.
void claimExit();

// What a run would leave behind were it ended by force, with no chance to
// clean up: a drill's scratch database. While one is registered, an end of
// the run by the signal thread (or by endOutOfMemory) writes its `document`
// on standard output, when there is one (the command's --json document), and
// adds "; <note>" to its error line, so that what is left is named on that
// way out too.
class LeftBehind {
 public:
  LeftBehind(std::string note, std::string document);
  ~LeftBehind();
  LeftBehind(const LeftBehind&) = delete;
  LeftBehind& operator=(const LeftBehind&) = delete;

 private:
  std::uint64_t id_;
};

// Ends the run at once where memory ran out and no error can be returned (an
// allocation inside the client library): removes every registered scratch
// path, says "error: out of memory" and exits with 1; when the process is
// being ended already, just exits with 1.
[[noreturn]] void endOutOfMemory();

// Told by the progress reporter whether its line is on the terminal, so that
// an interrupt ending the run erases it before its error line.
void noteProgressShown(bool shown);

// Told by the typed confirmation while it waits for a line, so that an
// interrupt then ends the prompt's line before its error line, and ends the
// run at once: a read of the terminal never sees a stop request.
void notePromptOpen(bool open);

// A file the run made and must not leave behind when interrupted (the
// backup's ".partial"). Removal happens once, by whichever comes first: the
// owner's remove() or the signal thread's clean-up. Destroying the object
// forgets the path without removing it.
class Scratch {
 public:
  explicit Scratch(std::filesystem::path path);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Removes the path unless already removed; failures are ignored.
  void remove();
  // Keeps the path: it is no longer the run's to remove (a committed archive).
  void forget();

 private:
  std::uint64_t id_;
};

}  // namespace kelvane::console
