// Stand-in for TCP's start-up, which its own code builds; goes where
// that code lands.
#include "af_inet_internal.h"

extern "C" {
void tcp_init_tables(void) {}
} // extern "C"
