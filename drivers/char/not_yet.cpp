// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/irq.h>

// The entropy pool's interrupt timing: no pool yet, so nothing to feed.
extern "C" void random_add_irq_timing(unsigned int irq) {}
// The entropy pool's per-interrupt state: none needed without the pool.
extern "C" int random_irq_state_alloc(unsigned int irq) { return 0; }
