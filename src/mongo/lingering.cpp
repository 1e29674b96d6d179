#include "mongo/lingering.h"

#include <atomic>

namespace kelvane::mongo {
namespace {

// Constant-initialised and trivially destroyed, so it outlives every static
// that might ask about it at exit.
constinit std::atomic<int> lingering{0};

}  // namespace

void beginLingering() { lingering.fetch_add(1); }
void endLingering() { lingering.fetch_sub(1); }
bool anyLingering() { return lingering.load() != 0; }

}  // namespace kelvane::mongo
