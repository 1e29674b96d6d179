#include "console/confirm.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <ostream>
#include <string>
#include <system_error>

#include "console/interrupt.h"
#include "console/terminal.h"
#include "support/text/quote.h"
#include "support/text/trim.h"

namespace kelvane::console {

const Sentinel kErrNotConfirmed{"restore not confirmed"};

namespace {

// One line with its line break, or what is left before the end of the input.
Result<std::string> readAnswer(std::istream& in) {
  std::string answer;
  errno = 0;
  std::getline(in, answer);
  if (in.bad()) {
    const int cause = errno;
    return fail(cause != 0 ? std::generic_category().message(cause) : std::string("read failed"));
  }
  return answer;
}

}  // namespace

Status confirmDestruction(std::istream& in, std::ostream& out, bool interactive, std::string_view confirmDB,
                          std::string_view target, std::string_view consequence) {
  if (!confirmDB.empty()) {
    if (confirmDB == target) return {};
    return fail(Error(kErrNotConfirmed)
                    .detail(fmt::format("--confirm-db says {} but the target is {}", quote(confirmDB), quote(target))));
  }
  if (!interactive) {
    return fail(Error(kErrNotConfirmed).detail(fmt::format("--force with no terminal needs --confirm-db {}", target)));
  }
  out << consequence << "\n"
      << "Type the database name to continue: " << std::flush;
  notePromptOpen(true);
  const Result<std::string> answer = readAnswer(in);
  notePromptOpen(false);
  // Input ended (Ctrl-D) before a line break: end the prompt's line, so that
  // the error line starts on a line of its own.
  if (in.eof()) out << "\n" << std::flush;
  if (!answer) return fail(Error(kErrNotConfirmed).detail(answer.error().text()));
  if (trimSpace(*answer) == target) return {};
  return fail(Error(kErrNotConfirmed).detail(fmt::format("that is not {}", quote(target))));
}

bool stdinIsTerminal() { return isTerminal(STDIN_FILENO); }

}  // namespace kelvane::console
