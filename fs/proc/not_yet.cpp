// Stand-ins for what this folder does not build yet; the code that brings
// each owner deletes its stand-in here.
#include "internal.h"

extern "C" {

// The /proc/tty tree: none yet.
void proc_tty_init(void) {}

} // extern "C"
