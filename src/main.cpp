#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "console/interrupt.h"
#include "console/standard_descriptors.h"
#include "mongo/counters_file.h"
#include "mongo/lingering.h"
#include "mongo/out_of_memory.h"
#include "support/text/quote.h"

namespace {

// Before any library sets itself up as it is loaded, and may open a file or
// a socket of its own: a descriptor 0-2 closed by the caller must be taken by
// /dev/null first (the pre-initialisation array runs before every library's
// own set-up).
void openStandardDescriptorsFirstOfAll(int, char**, char**) { kelvane::console::openStandardDescriptors(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const standardDescriptorsBeforeAnyLibrary)(int, char**, char**) =
    openStandardDescriptorsFirstOfAll;

// How long an interrupted run has to stop by itself before the signal thread
// ends it: longer than one insert batch or one collection's write takes.
constexpr std::chrono::seconds kInterruptGrace{5};

// The whole program but its way out.
int run(int argc, char** argv) {
  kelvane::console::openStandardDescriptors();  // a no-op when the array above ran
  if (const int error = kelvane::console::standardDescriptorsError(); error != 0) {
    std::cerr << "error: open /dev/null for a closed standard descriptor: " << std::strerror(error) << '\n';
    return 1;
  }
  kelvane::mongo::unlinkCountersFile();
  // First, so that every thread started later inherits the blocked signals.
  kelvane::console::startInterruptHandling(kInterruptGrace);
  // The client library cannot hand back a failed allocation: such a run
  // still removes its files and ends with an error line.
  kelvane::mongo::onClientOutOfMemory(kelvane::console::endOutOfMemory);
  // A reader of the output that goes away (a pager quit, "| head") must not
  // kill the run before it cleans up or gives its
  // verdict: a failed write is the command's to ignore or report.
  (void)std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kelvane::console::Console console{std::cin, std::cout, std::cerr, kelvane::console::standardOutputWasOpen()};
  const auto [status, failureStatus] = kelvane::cmd::execute(KELVANE_VERSION, args, console);
  std::cout.flush();
  kelvane::console::claimExit();
  if (!status) {
    // A run that failed after a signal failed because of it, whatever it was
    // doing when it stopped; what it then could not clean up (a drill's
    // scratch database left in place) is held as a cause, and still said.
    if (const int signal = kelvane::console::interruptSignal(); signal != 0) {
      std::cerr << "error: interrupted";
      if (const kelvane::Error* cause = status.error().cause(); cause != nullptr) {
        std::cerr << "; " << kelvane::escapeControls(cause->text());
      }
      std::cerr << '\n' << std::flush;
      return 128 + signal;
    }
    if (status.error().is(kelvane::cmd::kErrArchivesDiffer)) return 1;
    if (status.error().is(kelvane::cmd::kErrReported)) return failureStatus;
    // One line whatever the text holds: a path, a collection name or a word
    // the parser refused may carry a line break or a terminal escape.
    std::cerr << "error: " << kelvane::escapeControls(status.error().text()) << '\n';
    return failureStatus;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int code = run(argc, argv);
  // The client library cleans itself up as it is unloaded at exit, whatever
  // mongo::Runtime decides; a ping thread that connect stopped waiting for may
  // still be inside it and would read freed state. Such a run ends here.
  if (kelvane::mongo::anyLingering()) {
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(code);
  }
  return code;
}
