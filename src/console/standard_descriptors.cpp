#include "console/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelvane::console {
namespace {

// Set once, before main; plain values, so that nothing here needs a
// constructor to have run.
bool done = false;
bool outputWasOpen = true;
int openError = 0;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

void openStandardDescriptors() noexcept {
  if (done) return;
  done = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (isOpen(fd)) continue;
    if (fd == STDOUT_FILENO) outputWasOpen = false;
    // The lower descriptors are open by now, so open returns `fd` itself.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) {
      openError = errno;
      return;
    }
    if (opened != fd) {
      (void)::dup2(opened, fd);
      (void)::close(opened);
    }
  }
}

bool standardOutputWasOpen() noexcept { return outputWasOpen; }

int standardDescriptorsError() noexcept { return openError; }

}  // namespace kelvane::console
