#pragma once

namespace kelvane::console {

// Whether descriptor `fd` is a terminal.
bool isTerminal(int fd);

// Whether the terminal takes control sequences such as the progress line's
// erase: TERM names a terminal type, and not "dumb" (an editor's shell
// buffer, a log viewer), where they would show as garbage.
bool terminalTakesControls();

}  // namespace kelvane::console
