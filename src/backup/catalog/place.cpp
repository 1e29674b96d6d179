#include "backup/place.h"

namespace kelvane::backup {

const Sentinel kErrNoSuchPlace{"no such place"};
const Sentinel kErrArchiveExists{"archive already exists"};
const Sentinel kErrNoSuchArchive{"no such archive"};
const Sentinel kErrArchiveReplaced{"archive replaced since it was listed"};

}  // namespace kelvane::backup
