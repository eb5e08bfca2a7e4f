#pragma once
// Random bytes for the kernel's own use.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
void get_random_bytes(void *buf, int nbytes);

// Fast pseudo-random numbers from this processor's own generator: cheap
// and unpredictable enough for hashing and jitter, never for keys.
u32 random32(void);
// Stirs entropy into every processor's generator.
void srandom32(u32 entropy);
EXTERN_C_END
