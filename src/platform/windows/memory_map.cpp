// No writable mappings on Windows: pages written through a view of a file
// are written out by the system after the copy, and a full volume or a
// failing disk there reaches no caller, while WriteFile takes the space
// when it is made and says when there is none. The parallel path writes
// with WriteFile instead.
#include "platform/memory_map.h"

namespace kelvaro {

std::unique_ptr<WritableMapping> WritableMapping::map(int, ByteRange) { return nullptr; }

WritableMapping::~WritableMapping() = default;

bool WritableMapping::populate(ByteRange) const { return false; }

void WritableMapping::release(ByteRange) const {}

void WritableMapping::unmap_in_ending_worker() const {}

}  // namespace kelvaro
