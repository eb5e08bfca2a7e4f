#pragma once
// Compression functions shared by the digests and the directory-index and
// sequence-number hashes. No padding, no length counting: one block each.
#include <quarn/types.h>
#include <quarn/compiler.h>

#define SHA_DIGEST_WORDS 5
#define SHA_WORKSPACE_WORDS 80

EXTERN_C_BEGIN
void sha_init(u32 *buf);
// One SHA-1 block of 64 bytes into the five-word state. W is the caller's
// workspace of SHA_WORKSPACE_WORDS words; the caller clears it when done,
// since it holds the message schedule.
void sha_transform(u32 *digest, const u8 *data, u32 *W);
// Three rounds of MD4 over eight input words into a four-word state;
// returns the new second word.
u32 half_md4_transform(u32 buf[4], const u32 in[8]);
EXTERN_C_END
