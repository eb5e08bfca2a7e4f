// Stand-ins for what the input core calls of parts not built yet.
#include <quarn/input.h>

// The force-feedback core is not built: no device has a store to free.
extern "C" void input_ff_destroy(struct input_dev *dev) {}
