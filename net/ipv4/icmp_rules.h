#pragma once
// ICMP's decisions that depend on nothing but their inputs.
#include <quarn/compiler.h>
#include <quarn/types.h>

EXTERN_C_BEGIN
// Types 0-18 that report an error about another packet.
bool icmp_type_is_error(unsigned type);
// Whether a message of this type and code goes through the token bucket.
bool icmp_type_limited(unsigned type, unsigned code, u32 ratemask);
EXTERN_C_END
