#include "support/io/descriptor_file.h"

#include "support/error/os_error.h"
#include "support/io/fd_source.h"

namespace kelvane {

// The page cache reads ahead of any pace.
Result<std::unique_ptr<ByteSource>> DescriptorFile::readFrom(std::uint64_t offset, ReadPace /*pace*/) const {
  if (fd_.get() < 0) return fail(Error(name_ + " is closed"));
  return std::unique_ptr<ByteSource>(std::make_unique<FdSource>(fd_.get(), name_, offset));
}

Status DescriptorFile::close() {
  if (const int error = fd_.close(); error != 0) return fail(osError("close", name_, error));
  return {};
}

}  // namespace kelvane
