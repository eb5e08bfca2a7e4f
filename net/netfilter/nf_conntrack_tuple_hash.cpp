// The tuple hash: lookup2 over the words of a tuple's memory image, seeded
// with a random value so that chains cannot be aimed at; buckets are picked
// by multiplication.
#include <quarn/export.h>
#include <quarn/jhash.h>
#include <quarn/nf_conntrack.h>
#include <quarn/string.h>

// Inline so that the tuple hash needs no call.
static inline __attribute__((always_inline)) u32 hash_words(const u32 *k, unsigned int count, u32 initval)
{
	u32 a = JHASH_GOLDEN_RATIO, b = JHASH_GOLDEN_RATIO, c = initval;
	unsigned int len = count;
	while (len >= 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		jhash_mix(a, b, c);
		k += 3;
		len -= 3;
	}
	c += count * 4;
	switch (len) {
	case 2:
		b += k[1];
		[[fallthrough]];
	case 1:
		a += k[0];
		break;
	}
	jhash_mix(a, b, c);
	return c;
}

EXTERN_C_BEGIN

u32 conntrack_hash_words(const u32 *k, unsigned int count, u32 initval) { return hash_words(k, count, initval); }
EXPORT_SYMBOL(conntrack_hash_words);

unsigned int conntrack_hash_tuple(const struct conntrack_tuple *tuple, unsigned int size, u32 rnd)
{
	u32 words[9];
	__builtin_memcpy(words, tuple, sizeof(words));
	u16 dport;
	__builtin_memcpy(&dport, &tuple->dst_port, sizeof(dport));
	u32 h = hash_words(words, 9, rnd ^ (((u32)dport << 16) | tuple->protocol));
	return (unsigned int)(((u64)h * size) >> 32);
}
EXPORT_SYMBOL(conntrack_hash_tuple);

EXTERN_C_END
