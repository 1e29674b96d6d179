#pragma once

namespace kelvane::console {

// Opens each of descriptors 0, 1 and 2 that is not open on /dev/null, so that
// no file or socket the program opens later can take one of those numbers and
// receive what was meant for standard output or standard error. Only the
// first call does anything; later ones keep its findings.
void openStandardDescriptors() noexcept;

// Whether standard output was open before the first call.
bool standardOutputWasOpen() noexcept;

// The errno of a failed open of /dev/null, 0 when every descriptor is open.
int standardDescriptorsError() noexcept;

}  // namespace kelvane::console
