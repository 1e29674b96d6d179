/*
 * Decides whether a destructive restore may go ahead. A database name given up front settles the
 * matter alone; without one, a terminal is required, and the name typed there must equal the
 * target once surrounding white space is trimmed. Every refusal carries the same sentinel, with a
 * detail telling which check failed.
 */
#include "cmd/confirm.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <ostream>
#include <string>
#include <system_error>

#include "support/quote.h"
#include "support/utf8.h"

namespace kelvane::cmd {

const Sentinel ErrNotConfirmed{"restore not confirmed"};

namespace {

// One line with its line break, or what is left before the end of the input.
Result<std::string> readAnswer(std::istream& in) {
  std::string answer;
  // getline need not set errno, so a value left by an earlier call would otherwise be reported as
  // the cause.
  errno = 0;
  std::getline(in, answer);
  // End of input sets only eofbit or failbit, so a last line without a break still counts as an
  // answer.
  if (in.bad()) {
    const int cause = errno;
    return fail(cause != 0 ? std::generic_category().message(cause) : std::string("read failed"));
  }
  return answer;
}

bool isSpace(char32_t rune) {
  switch (rune) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// The answer without the white space around it, the line break included.
std::string_view trimSpace(std::string_view text) {
  // Starting begin at the end and end at 0 makes all-space text come out empty; " ab\n" gives
  // begin 1, end 3.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::optional<utf8::Decoded> rune = utf8::decodeFront(text.substr(at));
    // A byte that does not decode is kept as one non-space byte, so it cannot be trimmed into a
    // match.
    const std::size_t length = rune ? rune->length : 1;
    if (!rune || !isSpace(rune->rune)) {
      begin = std::min(begin, at);
      end = at + length;
    }
    at += length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace

Status confirmDestruction(std::istream& in, std::ostream& out, bool interactive, std::string_view confirmDB,
                          std::string_view target) {
  if (!confirmDB.empty()) {
    // Compared exactly, without trimming; a mismatch refuses and never falls back to the prompt.
    if (confirmDB == target) return {};
    return fail(Error(ErrNotConfirmed)
                    .detail(fmt::format("--confirm-db says {} but the target is {}", quote(confirmDB), quote(target))));
  }
  if (!interactive) {
    return fail(Error(ErrNotConfirmed).detail(fmt::format("--force with no terminal needs --confirm-db {}", target)));
  }
  out << fmt::format("This drops every collection in the archive from {} and reloads it.\n", quote(target))
      << "Type the database name to continue: " << std::flush;
  const Result<std::string> answer = readAnswer(in);
  if (!answer) return fail(Error(ErrNotConfirmed).detail(answer.error().text()));
  if (trimSpace(*answer) == target) return {};
  return fail(Error(ErrNotConfirmed).detail(fmt::format("that is not {}", quote(target))));
}

bool stdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

}  // namespace kelvane::cmd
