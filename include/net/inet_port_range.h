#pragma once
// The range automatic local ports come from (net.ipv4.ip_local_port_range).
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// A consistent pair, low <= high.
void inet_get_local_port_range(int *low, int *high);
EXTERN_C_END
