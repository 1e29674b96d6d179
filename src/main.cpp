#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "support/quote.h"

int main(int argc, char** argv) {
  // A reader of the output that goes away (a pager quit, "| head") must not
  // kill the run before it removes its extraction directory or gives its
  // verdict: a failed write is the command's to ignore or report.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kelvane::cmd::Console console{std::cin, std::cout, std::cerr};
  const kelvane::Status status = kelvane::cmd::execute(KELVANE_VERSION, args, console);
  std::cout.flush();
  if (!status) {
    // One line whatever the text holds: a path, a collection name or a word
    // the parser refused may carry a line break or a terminal escape.
    std::cerr << "error: " << kelvane::escapeControls(status.error().text()) << '\n';
    return 1;
  }
  return 0;
}
