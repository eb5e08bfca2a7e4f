// The committed-page count that overcommit accounting charges and the
// memory report shows; alone here so that what batches into it and what
// reads it link without each other.
#include <quarn/atomic.h>
#include <quarn/mm.h>

constinit atomic64_t vm_committed_space = {0};
