// The crypto API in the running kernel: published vectors through both
// hash interfaces, host-computed digests of seeded buffers, templates made
// on demand, lookup rules and the walks' alignment.
#include <quarn/crypto_algapi.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/hardirq.h>
#include <quarn/ktest.h>
#include <quarn/mm_types.h>
#include <quarn/scatterlist.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <asm/processor.h>

namespace {

// Runs the live crypto API against known answers and checks how its registry and its walks behave.
// Digest tests hand check_both a scatterlist and the expected bytes, and it drives both hash
// interfaces; split_list cuts a message into chained pieces for that. Registry tests list digests
// made by fake_digest, whose updates only record themselves in file-level counters that
// crypto_walks_align resets and reads. The fakes share one registry with the real algorithms, so a
// test unregisters its own before it returns. The row type here holds one seeded buffer's
// parameters and expected digests, which crypto_seeded_buffers must reproduce draw by draw.
struct seeded_digest {
	unsigned int len;
	unsigned int offset;
	unsigned int keylen;
	u8 md5[16];
	u8 sha1[20];
	u8 crc32c[4];
	u8 hmac_md5[16];
	u8 hmac_sha1[20];
};
#include "seeded_digests.h"

// One message through the synchronous interface (one shot, then in two
// pieces) and the asynchronous one (one shot, then init/update/final);
// every result must equal want.
void check_both(struct ktest *t, const char *what, const char *name, const u8 *key, unsigned int keylen,
		struct scatterlist *sg, unsigned int nbytes, const u8 *want, unsigned int size)
{
	// Room for the widest digest used here, 20 bytes, and for the one-byte shift further down.
	u8 out[64];
	struct crypto_hash *h = crypto_alloc_hash(name, 0, 0);
	if (IS_ERR(h)) {
		ktest_fail(t, __FILE__, __LINE__, "%s: %s: %ld", what, name, PTR_ERR(h));
		return;
	}
	KEXPECT_EQ(t, crypto_hash_digestsize(h), size);
	// A null key means an unkeyed run: setkey is not called and the transform keeps its default
	// state.
	if (key)
		KEXPECT_EQ(t, crypto_hash_setkey(h, key, keylen), 0);
	// One descriptor serves both passes, so the second also shows that a finished digest leaves
	// nothing behind in it.
	struct hash_desc desc = {h, CRYPTO_TFM_REQ_MAY_SLEEP};
	memset(out, 0, sizeof(out));
	KEXPECT_EQ(t, crypto_hash_digest(&desc, sg, nbytes, out), 0);
	if (memcmp(out, want, size))
		ktest_fail(t, __FILE__, __LINE__, "%s: %s digest differs", what, name);
	// Cleared again because the first pass left the right digest in out, which could hide a pass
	// that wrote nothing.
	memset(out, 0, sizeof(out));
	KEXPECT_EQ(t, crypto_hash_init(&desc), 0);
	KEXPECT_EQ(t, crypto_hash_update(&desc, sg, nbytes), 0);
	KEXPECT_EQ(t, crypto_hash_final(&desc, out + 1), 0); // an unaligned output
	if (memcmp(out + 1, want, size))
		ktest_fail(t, __FILE__, __LINE__, "%s: %s init/update/final differs", what, name);
	crypto_free_hash(h);

	struct crypto_ahash *a = crypto_alloc_ahash(name, 0, 0);
	if (IS_ERR(a)) {
		ktest_fail(t, __FILE__, __LINE__, "%s: async %s: %ld", what, name, PTR_ERR(a));
		return;
	}
	KEXPECT_EQ(t, crypto_ahash_digestsize(a), size);
	if (key)
		KEXPECT_EQ(t, crypto_ahash_setkey(a, key, keylen), 0);
	struct ahash_request *req = ahash_request_alloc(a, GFP_KERNEL);
	KEXPECT(t, req != nullptr);
	if (req) {
		// Without a completion callback, each call has to finish at once and return 0;
		// -EINPROGRESS would count as a failure.
		ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
		memset(out, 0, sizeof(out));
		ahash_request_set_crypt(req, sg, out, nbytes);
		KEXPECT_EQ(t, crypto_ahash_digest(req), 0);
		if (memcmp(out, want, size))
			ktest_fail(t, __FILE__, __LINE__, "%s: async %s digest differs", what, name);
		memset(out, 0, sizeof(out));
		// The request already carries the list, the length and the result pointer: update takes in
		// the whole list and final writes to out.
		KEXPECT_EQ(t, crypto_ahash_init(req), 0);
		KEXPECT_EQ(t, crypto_ahash_update(req), 0);
		KEXPECT_EQ(t, crypto_ahash_final(req), 0);
		if (memcmp(out, want, size))
			ktest_fail(t, __FILE__, __LINE__, "%s: async %s init/update/final differs", what, name);
		ahash_request_free(req);
	}
	crypto_free_ahash(a);
}

// Decodes exactly 2 * n lower-case hex digits into n bytes and refuses any other length before
// writing. For "a9" the nibbles are 10 and 9, giving 0xa9. Other characters are not detected, so
// the digests in the tables have to be lower-case.
bool unhex(const char *hex, u8 *out, unsigned int n)
{
	auto nib = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
	if (strlen(hex) != 2 * n)
		return false;
	for (unsigned int i = 0; i < n; i++)
		out[i] = (u8)(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
	return true;
}

const u8 k0b[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
		    0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
const u8 k0c[20] = {0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c,
		    0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c};
const u8 k_seq[25] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
// Filled at run time by fill_fixtures. The 80 bytes of kaa exceed the 64-byte block of MD5 and
// SHA-1, so a row using all of them makes HMAC hash the key first; rows with a keylen of 16 or 20
// use only its start.
u8 kaa[80], mdd[50], mcd[50];
const u8 pdu[48] = {0x01, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0x04, 0,
		    0,    0,    0, 0x14, 0, 0, 0, 0x18, 0x28, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
// zeros relies on static storage starting as zero; fill_fixtures writes the other three.
u8 zeros[32], ones[32], incr[32], decr[32];

// A null key marks an unkeyed row. Half the length of the hex digest is the digest size the
// transform must report, so "aa36918a" asks for 4 bytes.
struct vector {
	const char *alg;
	const u8 *key;
	unsigned int keylen;
	const void *msg;
	unsigned int len;
	const char *digest;
};
// Expands to two initialisers, msg and len, leaving out the terminating NUL: TEXT("abc") gives
// length 3. The argument must be a literal or an array, since sizeof a pointer is not the text's
// length.
#define TEXT(s) s, sizeof(s) - 1

// crc32c digests stand in output order, least significant byte first, so "aa36918a" is the value
// 0x8a9136aa.
const struct vector vectors[] = {
	{"md5", nullptr, 0, TEXT(""), "d41d8cd98f00b204e9800998ecf8427e"},
	{"md5", nullptr, 0, TEXT("a"), "0cc175b9c0f1b6a831c399e269772661"},
	{"md5", nullptr, 0, TEXT("abc"), "900150983cd24fb0d6963f7d28e17f72"},
	{"md5", nullptr, 0, TEXT("message digest"), "f96b697d7cb7938d525a2f31aaf161d0"},
	{"md5", nullptr, 0, TEXT("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b"},
	{"md5", nullptr, 0, TEXT("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
	 "d174ab98d277d9f5a5611c2c9f419d9f"},
	{"md5", nullptr, 0,
	 TEXT("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
	 "57edf4a22be3c955ac49da2e2107b67a"},
	{"sha1", nullptr, 0, TEXT("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
	// 56 bytes: the padding needs a block of its own.
	{"sha1", nullptr, 0, TEXT("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
	 "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
	{"hmac(md5)", k0b, 16, TEXT("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
	{"hmac(md5)", (const u8 *)"Jefe", 4, TEXT("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
	{"hmac(md5)", kaa, 16, mdd, 50, "56be34521d144c88dbb8c733f0e8b3f6"},
	{"hmac(md5)", k_seq, 25, mcd, 50, "697eaf0aca3a3aea3a75164746ffaa79"},
	{"hmac(md5)", k0c, 16, TEXT("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
	{"hmac(md5)", kaa, 80, TEXT("Test Using Larger Than Block-Size Key - Hash Key First"),
	 "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
	{"hmac(md5)", kaa, 80, TEXT("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
	 "6f630fad67cda0ee1fb1f562db3aa53e"},
	{"hmac(sha1)", k0b, 20, TEXT("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
	{"hmac(sha1)", (const u8 *)"Jefe", 4, TEXT("what do ya want for nothing?"),
	 "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
	{"hmac(sha1)", kaa, 20, mdd, 50, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
	{"hmac(sha1)", k_seq, 25, mcd, 50, "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
	{"hmac(sha1)", k0c, 20, TEXT("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
	{"hmac(sha1)", kaa, 80, TEXT("Test Using Larger Than Block-Size Key - Hash Key First"),
	 "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
	{"hmac(sha1)", kaa, 80, TEXT("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
	 "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
	{"crc32c", nullptr, 0, zeros, 32, "aa36918a"},
	{"crc32c", nullptr, 0, ones, 32, "43aba862"},
	{"crc32c", nullptr, 0, incr, 32, "4e79dd46"},
	{"crc32c", nullptr, 0, decr, 32, "5cdb3f11"},
	{"crc32c", nullptr, 0, pdu, 48, "563a96d9"},
};

// Has to run before the vectors are used, as the table holds only pointers to these arrays.
// Running it again gives the same contents.
void fill_fixtures()
{
	memset(kaa, 0xaa, sizeof(kaa));
	memset(mdd, 0xdd, sizeof(mdd));
	memset(mcd, 0xcd, sizeof(mcd));
	memset(ones, 0xff, sizeof(ones));
	for (unsigned int i = 0; i < 32; i++) {
		incr[i] = (u8)i;
		decr[i] = (u8)(31 - i);
	}
}

// A list of up to three pieces of buf, the middle one behind a chain link.
struct split_list {
	// Entry 1 of head holds no data: sg_chain turns it into the link to tail.
	struct scatterlist head[2];
	struct scatterlist tail[2];
	// Needs a <= b <= len. The pieces are [0, a), [a, b) and [b, len), so len 14 with cuts at 4
	// and 7 gives 4, 3 and 7 bytes, and equal cuts give an empty middle piece. The link points
	// into this same object, so a copy would still lead to the original's tail.
	split_list(u8 *buf, unsigned int len, unsigned int a, unsigned int b)
	{
		sg_init_table(head, 2);
		sg_init_table(tail, 2);
		sg_set_buf(&head[0], buf, a);
		// Follows both sg_init_table calls, because initialising head afterwards would wipe the
		// link.
		sg_chain(head, 2, tail);
		sg_set_buf(&tail[0], buf + a, b - a);
		sg_set_buf(&tail[1], buf + b, len - b);
	}
};

void crypto_published_vectors(struct ktest *t)
{
	fill_fixtures();
	// At an odd address, so the aligned algorithms take their slow path.
	auto *buf = (u8 *)kmalloc(256, GFP_KERNEL);
	KEXPECT(t, buf != nullptr);
	if (!buf)
		return;
	for (const auto &v : vectors) {
		u8 want[20];
		unsigned int size = (unsigned int)strlen(v.digest) / 2;
		KEXPECT(t, unhex(v.digest, want, size));
		memcpy(buf + 1, v.msg, v.len);
		// The cuts depend only on the length: 80 bytes split into 26, 14 and 40, one byte into 0,
		// 0 and 1, and the empty message into three empty pieces.
		split_list l(buf + 1, v.len, v.len / 3, v.len / 2);
		// The hex digest doubles as the label, so a failure message identifies its row.
		check_both(t, v.digest, v.alg, v.key, v.keylen, l.head, v.len, want, size);
	}
	kfree(buf);
}

// A million 'a': one page of them, listed 245 times.
void crypto_sha1_million(struct ktest *t)
{
	// Rounded up: with 4096-byte pages, 244 full entries cover 999424 bytes and the 245th covers
	// the remaining 576.
	const unsigned int total = 1000000, n = (total + PAGE_SIZE - 1) / PAGE_SIZE;
	auto *page = (u8 *)__get_free_page(GFP_KERNEL);
	auto *sg = (struct scatterlist *)kmalloc(n * sizeof(struct scatterlist), GFP_KERNEL);
	KEXPECT(t, page && sg);
	if (page && sg) {
		memset(page, 'a', PAGE_SIZE);
		sg_init_table(sg, n);
		for (unsigned int i = 0; i < n; i++)
			sg_set_buf(&sg[i], page, i + 1 < n ? (unsigned int)PAGE_SIZE : total - (n - 1) * (unsigned int)PAGE_SIZE);
		u8 want[20];
		KEXPECT(t, unhex("34aa973cd4c4daa4f61eeb2bdbad27316534016f", want, 20));
		check_both(t, "a million a", "sha1", nullptr, 0, sg, total, want, 20);
	}
	kfree(sg);
	if (page)
		free_page((unsigned long)page);
}

// A repeatable 32-bit generator. State 0 would map to itself forever, so seed 0 becomes 1; from
// state 1 the first result is 270369.
struct xorshift {
	u32 s;
	explicit xorshift(u32 seed) : s(seed ? seed : 1) {}
	u32 next()
	{
		s ^= s << 13;
		s ^= s >> 17;
		s ^= s << 5;
		return s;
	}
};

// The same buffers the host digested: lengths 0 to 20000 at odd offsets,
// across pages, in three pieces at seeded places.
void crypto_seeded_buffers(struct ktest *t)
{
	// Eight contiguous pages: an offset of at most 4095 plus 20000 bytes ends at 24095, within the
	// 32768 that 4 KiB pages give.
	const unsigned int order = 3;
	auto *area = (u8 *)__get_free_pages(GFP_KERNEL, order);
	auto *key = (u8 *)kmalloc(128, GFP_KERNEL);
	KEXPECT(t, area && key);
	for (unsigned int i = 0; area && key && i < SEEDED_COUNT; i++) {
		const struct seeded_digest &d = seeded_digests[i];
		// Each row seeds its own generator and so can be recomputed alone. The draws must keep
		// their order (length, offset, key length, key bytes, data, cuts), since one added or left
		// out shifts all that follow. Rows 0 and 1 fix the length without a draw, so their first
		// draw is the offset.
		xorshift r(0x9e3779b9u ^ (i * 0x85ebca6bu));
		unsigned int len = i == 0 ? 0 : i == 1 ? SEEDED_MAX_LEN : r.next() % (SEEDED_MAX_LEN + 1);
		// Odd, from 1 to 4095: a remainder of 5 gives 11.
		unsigned int offset = (r.next() % 2048) * 2 + 1;
		unsigned int keylen = r.next() % 100;
		KEXPECT_EQ(t, len, d.len);
		KEXPECT_EQ(t, offset, d.offset);
		KEXPECT_EQ(t, keylen, d.keylen);
		// A mismatch means the generator and the table have parted, and the digests would then
		// belong to other data, so the loop stops.
		if (len != d.len || offset != d.offset || keylen != d.keylen)
			break;
		for (unsigned int k = 0; k < keylen; k++)
			key[k] = (u8)r.next();
		u8 *buf = area + offset;
		for (unsigned int k = 0; k < len; k++)
			buf[k] = (u8)r.next();
		// The modulus len + 1 lets a cut fall on either end and keeps length 0 from dividing by
		// zero. The cuts are then sorted, as split_list needs a <= b.
		unsigned int a = r.next() % (len + 1), b = r.next() % (len + 1);
		if (a > b) {
			unsigned int c = a;
			a = b;
			b = c;
		}
		split_list l(buf, len, a, b);
		check_both(t, "seeded", "md5", nullptr, 0, l.head, len, d.md5, 16);
		check_both(t, "seeded", "sha1", nullptr, 0, l.head, len, d.sha1, 20);
		check_both(t, "seeded", "crc32c", nullptr, 0, l.head, len, d.crc32c, 4);
		check_both(t, "seeded", "hmac(md5)", key, keylen, l.head, len, d.hmac_md5, 16);
		check_both(t, "seeded", "hmac(sha1)", key, keylen, l.head, len, d.hmac_sha1, 20);
	}
	kfree(key);
	if (area)
		free_pages((unsigned long)area, order);
}

void crypto_template_on_demand(struct ktest *t)
{
	struct crypto_hash *h = crypto_alloc_hash("hmac(sha1)", 0, 0);
	KEXPECT(t, !IS_ERR(h));
	if (!IS_ERR(h)) {
		KEXPECT(t, !strcmp(crypto_tfm_alg_name(crypto_hash_tfm(h)), "hmac(sha1)"));
		// An instance's driver name is built from the driver name of the algorithm below it, not
		// from the name asked for.
		KEXPECT(t, !strcmp(crypto_tfm_alg_driver_name(crypto_hash_tfm(h)), "hmac(sha1-generic)"));
		crypto_free_hash(h);
	}
	// No such template; a digest wider than its block; no such algorithm.
	static const char *const refused[] = {"nosuch(md5)", "hmac(crc32c)", "hmac(nosuch)", "nosuch", "hmac(md5"};
	for (const char *name : refused) {
		h = crypto_alloc_hash(name, 0, 0);
		// For a valid transform PTR_ERR is just its address as a number, so a name that was
		// wrongly accepted fails here too and is freed below.
		if (PTR_ERR(h) != -ENOENT)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld", name, PTR_ERR(h));
		if (!IS_ERR(h))
			crypto_free_hash(h);
	}
	KEXPECT_EQ(t, crypto_has_alg("hmac(md5)", CRYPTO_ALG_TYPE_HASH, CRYPTO_ALG_TYPE_HASH_MASK), 1);
}

// crc32c: the synchronous lookup finds the digest, the asynchronous one
// and an untyped one the priority-100 hash.
void crypto_lookup_by_type(struct ktest *t)
{
	static const struct {
		u32 type, mask;
		int priority;
		u32 kind;
	} rows[] = {
		{CRYPTO_ALG_TYPE_HASH, CRYPTO_ALG_TYPE_HASH_MASK, 0, CRYPTO_ALG_TYPE_DIGEST},
		{CRYPTO_ALG_TYPE_AHASH, CRYPTO_ALG_TYPE_HASH_MASK, 100, CRYPTO_ALG_TYPE_AHASH},
		{0, 0, 100, CRYPTO_ALG_TYPE_AHASH},
	};
	for (const auto &r : rows) {
		// The type is compared under the mask: the first row asks for a hash and gets a digest
		// because the mask drops the bits in which they differ, while a mask of 0 compares nothing
		// and leaves the choice to priority.
		struct crypto_alg *alg = crypto_alg_mod_lookup("crc32c", r.type, r.mask);
		KEXPECT(t, !IS_ERR(alg));
		if (IS_ERR(alg))
			continue;
		KEXPECT_EQ(t, alg->cra_priority, r.priority);
		KEXPECT_EQ(t, alg->cra_flags & CRYPTO_ALG_TYPE_MASK, r.kind);
		// Gives back the reference the lookup took; an error pointer carries none, hence the
		// continue above.
		crypto_mod_put(alg);
	}
}

void fake_init(struct crypto_tfm *) {}
void fake_final(struct crypto_tfm *, u8 *) {}
// nrecorded goes on counting past the eight stored lengths, so surplus updates still show in the
// count.
unsigned int recorded[8], nrecorded;
// Updates that ran with page faults off, counted against the caller's own
// preemption count.
unsigned int caller_count, atomic_updates;
void record_update(struct crypto_tfm *, const u8 *, unsigned int len)
{
	if (preempt_count() > caller_count)
		atomic_updates++;
	if (nrecorded < ARRAY_SIZE(recorded))
		recorded[nrecorded] = len;
	nrecorded++;
}

// Builds a digest with a 4-byte result whose final writes nothing. It is returned by value, and
// the caller has to place it in storage that outlives the registration: the registry keeps the
// address it is given, as the lookups that compare with &high show.
struct crypto_alg fake_digest(const char *name, const char *driver, int priority, unsigned int alignmask)
{
	struct crypto_alg alg = {};
	alg.cra_flags = CRYPTO_ALG_TYPE_DIGEST;
	alg.cra_blocksize = 1;
	alg.cra_alignmask = alignmask;
	alg.cra_priority = priority;
	strlcpy(alg.cra_name, name, sizeof(alg.cra_name));
	strlcpy(alg.cra_driver_name, driver, sizeof(alg.cra_driver_name));
	alg.cra_digest.dia_digestsize = 4;
	alg.cra_digest.dia_init = fake_init;
	alg.cra_digest.dia_update = record_update;
	alg.cra_digest.dia_final = fake_final;
	return alg;
}

void crypto_registry_rules(struct ktest *t)
{
	static struct crypto_alg low, high, odd_mask;
	// Assigned afresh on entry, which clears whatever an earlier registration left in the static
	// structs.
	low = fake_digest("ktest_dup", "", 0, 0);
	high = fake_digest("ktest_dup", "ktest_dup-high", 100, 0);
	odd_mask = fake_digest("ktest_odd", "", 0, 5);
	// An alignment mask must be one less than a power of two: 3 & 4 is 0, but 5 & 6 is 4, so 5 is
	// refused.
	KEXPECT_EQ(t, crypto_register_alg(&odd_mask), -EINVAL);
	KEXPECT_EQ(t, crypto_register_alg(&low), 0);
	// Registration fills in an empty driver name, directly in the caller's struct.
	KEXPECT(t, !strcmp(low.cra_driver_name, "ktest_dup-generic"));
	KEXPECT_EQ(t, crypto_register_alg(&high), 0);
	KEXPECT_EQ(t, crypto_register_alg(&high), -EEXIST);
	// By the shared name the higher priority wins, 100 over 0; a driver name, as in the next
	// lookup, reaches its one entry whatever the priority.
	struct crypto_alg *alg = crypto_alg_mod_lookup("ktest_dup", 0, 0);
	KEXPECT(t, alg == &high);
	if (!IS_ERR(alg))
		crypto_mod_put(alg);
	alg = crypto_alg_mod_lookup("ktest_dup-generic", 0, 0);
	KEXPECT(t, alg == &low);
	if (!IS_ERR(alg))
		crypto_mod_put(alg);
	// Only digests of that name: a cipher lookup makes a larval, which
	// nobody can satisfy.
	alg = crypto_alg_mod_lookup("ktest_dup", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	KEXPECT_EQ(t, PTR_ERR(alg), -ENOENT);
	KEXPECT_EQ(t, crypto_unregister_alg(&high), 0);
	KEXPECT_EQ(t, crypto_unregister_alg(&low), 0);
	KEXPECT_EQ(t, crypto_unregister_alg(&low), -ENOENT);
	KEXPECT_EQ(t, crypto_has_alg("ktest_dup", 0, 0), 0);
}

// False for an error pointer, so an allocation result can be passed in unchecked.
bool driver_is(struct crypto_hash *h, const char *driver)
{
	return !IS_ERR(h) && !strcmp(crypto_tfm_alg_driver_name(crypto_hash_tfm(h)), driver);
}

// A better sha1 takes down the instances built on the old one: new
// transforms are built over it, open ones keep working, and its removal
// brings the old one back.
void crypto_replacement_takes_instances_down(struct ktest *t)
{
	struct crypto_hash *old = crypto_alloc_hash("hmac(sha1)", 0, 0);
	KEXPECT(t, driver_is(old, "hmac(sha1-generic)"));
	if (IS_ERR(old))
		return;
	static struct crypto_alg better;
	better = fake_digest("sha1", "sha1-ktest", 200, 0);
	// hmac refuses a digest wider than its block, and fake_digest sets 4 bytes against a block of
	// 1; with 64 the template can be built over it.
	better.cra_blocksize = 64;
	KEXPECT_EQ(t, crypto_register_alg(&better), 0);
	struct crypto_hash *h = crypto_alloc_hash("hmac(sha1)", 0, 0);
	KEXPECT(t, driver_is(h, "hmac(sha1-ktest)"));
	if (!IS_ERR(h))
		crypto_free_hash(h);

	static const char text[] = "what do ya want for nothing?";
	u8 want[20], out[20];
	KEXPECT(t, unhex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79", want, 20));
	// The old transform is keyed and used only now, with the fake already listed. As fake_final
	// writes nothing, a transform that had switched to the fake could not produce the expected
	// bytes.
	KEXPECT_EQ(t, crypto_hash_setkey(old, (const u8 *)"Jefe", 4), 0);
	struct scatterlist sg;
	sg_init_one(&sg, text, sizeof(text) - 1);
	struct hash_desc desc = {old, 0};
	KEXPECT_EQ(t, crypto_hash_digest(&desc, &sg, sizeof(text) - 1, out), 0);
	KEXPECT(t, !memcmp(out, want, 20));
	crypto_free_hash(old);

	// The transform built over the fake was freed above, so nothing opened here still uses the
	// algorithm when it goes.
	KEXPECT_EQ(t, crypto_unregister_alg(&better), 0);
	h = crypto_alloc_hash("hmac(sha1)", 0, 0);
	KEXPECT(t, driver_is(h, "hmac(sha1-generic)"));
	if (!IS_ERR(h))
		crypto_free_hash(h);
}

void crypto_crc32c_keys(struct ktest *t)
{
	static const u8 three[3] = {1, 2, 3};
	struct crypto_hash *h = crypto_alloc_hash("crc32c", 0, 0);
	struct crypto_ahash *a = crypto_alloc_ahash("crc32c", 0, 0);
	KEXPECT(t, !IS_ERR(h) && !IS_ERR(a));
	if (IS_ERR(h) || IS_ERR(a))
		return;
	KEXPECT_EQ(t, crypto_hash_setkey(h, three, 3), -EINVAL);
	// The refusal also leaves a flag on the transform, which the valid 4-byte key further down
	// must clear.
	KEXPECT_EQ(t, crypto_hash_get_flags(h) & CRYPTO_TFM_RES_BAD_KEY_LEN, CRYPTO_TFM_RES_BAD_KEY_LEN);
	KEXPECT_EQ(t, crypto_ahash_setkey(a, three, 3), -EINVAL);
	KEXPECT_EQ(t, crypto_ahash_get_flags(a) & CRYPTO_TFM_RES_BAD_KEY_LEN, CRYPTO_TFM_RES_BAD_KEY_LEN);

	// The key is the running value: a checksum continues from a stored one.
	static const char text[] = "123456789";
	struct scatterlist sg;
	struct hash_desc desc = {h, 0};
	u8 whole[4], first[4], rest[4];
	sg_init_one(&sg, text, 9);
	// Taken before a valid key is set, since a key stays with the transform and changes where
	// later digests start.
	KEXPECT_EQ(t, crypto_hash_digest(&desc, &sg, 9, whole), 0);
	// The bytes come least significant first: 83 92 06 e3 make 0xe3069283. The cast keeps the top
	// byte's shift out of signed int.
	KEXPECT_EQ(t, whole[0] | whole[1] << 8 | whole[2] << 16 | (u32)whole[3] << 24, 0xe3069283u);
	sg_init_one(&sg, text, 4);
	KEXPECT_EQ(t, crypto_hash_digest(&desc, &sg, 4, first), 0);
	u8 seed[4];
	// The digest is the complement of the running value, so inverting the digest of "1234"
	// restores the state after four bytes. With that as key, "56789" ends in the digest of all
	// nine.
	for (int i = 0; i < 4; i++)
		seed[i] = (u8)~first[i];
	KEXPECT_EQ(t, crypto_hash_setkey(h, seed, 4), 0);
	KEXPECT_EQ(t, crypto_hash_get_flags(h) & CRYPTO_TFM_RES_BAD_KEY_LEN, 0u);
	sg_init_one(&sg, text + 4, 5);
	KEXPECT_EQ(t, crypto_hash_digest(&desc, &sg, 5, rest), 0);
	KEXPECT(t, !memcmp(rest, whole, 4));
	crypto_free_hash(h);
	crypto_free_ahash(a);
}

// Empty pieces anywhere in a list are skipped, not taken for its end.
void crypto_empty_pieces(struct ktest *t)
{
	static const char text[] = "123456789";
	static const u8 want[4] = {0x83, 0x92, 0x06, 0xe3};
	static const u8 hmac_sha1_k[20] = {0x31, 0x02, 0x3f, 0x0e, 0xf6, 0xa7, 0xe1, 0xae, 0xe3, 0xd0,
					   0xf6, 0x04, 0x1a, 0x53, 0x2d, 0x2a, 0x86, 0x9b, 0x4d, 0x17};
	// Each pair holds the two cuts. Over 9 bytes, {4, 4} gives pieces of 4, 0 and 5, {0, 9} gives
	// 0, 9 and 0, and {9, 9} leaves the last two empty, so gaps fall on both sides of the chain
	// link.
	static const unsigned int splits[][2] = {{4, 4}, {0, 0}, {0, 9}, {9, 9}, {0, 4}};
	for (const auto &s : splits) {
		split_list l((u8 *)text, 9, s[0], s[1]);
		check_both(t, "empty pieces", "crc32c", nullptr, 0, l.head, 9, want, 4);
		check_both(t, "empty pieces", "hmac(sha1)", (const u8 *)"k", 1, l.head, 9, hmac_sha1_k, 20);
	}
}

// Data at offset 2 for an algorithm aligned to 4: 2 bytes, then the rest
// of the page, then the next page; the asynchronous walk cuts the same.
void crypto_walks_align(struct ktest *t)
{
	static struct crypto_alg rec;
	rec = fake_digest("ktest_rec", "", 0, 3);
	auto *area = (u8 *)__get_free_pages(GFP_KERNEL, 1);
	KEXPECT(t, area != nullptr);
	if (!area)
		return;
	// From offset 2, 2 bytes reach the 4-byte boundary, 4092 more end the 4096-byte page, and 4106
	// - 4094 leaves 12 for the next.
	const unsigned int want[] = {2, 4092, 12};
	struct scatterlist sg;
	sg_init_one(&sg, area + 2, 4106);
	KEXPECT_EQ(t, crypto_register_alg(&rec), 0);
	struct crypto_hash *h = crypto_alloc_hash("ktest_rec", 0, 0);
	KEXPECT(t, !IS_ERR(h));
	if (!IS_ERR(h)) {
		struct hash_desc desc = {h, 0};
		// The counters are reset and caller_count is sampled right before the update, so they
		// describe this call alone.
		nrecorded = 0;
		atomic_updates = 0;
		caller_count = preempt_count();
		KEXPECT_EQ(t, crypto_hash_update(&desc, &sg, 4106), 0);
		KEXPECT_EQ(t, nrecorded, 3u);
		// All three pieces must arrive while mapped, and the preemption count must be back at its
		// start afterwards.
		KEXPECT_EQ(t, atomic_updates, 3u);
		KEXPECT_EQ(t, preempt_count(), caller_count);
		for (unsigned int i = 0; i < 3 && i < nrecorded; i++)
			KEXPECT_EQ(t, recorded[i], want[i]);
		crypto_free_hash(h);
	}
	KEXPECT_EQ(t, crypto_unregister_alg(&rec), 0);

	// Asked for by driver name to get this one implementation; its mask is checked because the
	// expected cuts depend on it.
	struct crypto_ahash *a = crypto_alloc_ahash("crc32c-generic", 0, 0);
	KEXPECT(t, !IS_ERR(a));
	if (!IS_ERR(a)) {
		KEXPECT_EQ(t, crypto_ahash_alignmask(a), 3u);
		struct ahash_request *req = ahash_request_alloc(a, GFP_KERNEL);
		if (req) {
			// No result buffer is needed, as the request only feeds the walk and no digest is
			// finished.
			ahash_request_set_crypt(req, &sg, nullptr, 4106);
			struct crypto_hash_walk walk;
			unsigned int i = 0;
			const unsigned int base = preempt_count();
			// Both calls return the size of the next piece, and 0 or less ends the loop. The 0
			// handed to crypto_hash_walk_done reports that the current piece went well; that call
			// also unmaps it, so walk.data has to be checked before.
			for (int n = crypto_hash_walk_first(req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0), i++) {
				// A mapped piece holds page faults off until done.
				KEXPECT_EQ(t, preempt_count(), base + 1);
				if (i < 3)
					KEXPECT_EQ(t, n, want[i]);
				// The expected offsets into area are 2, then 2 + 2 = 4, then 2 + 2 + 4092 = 4096.
				if (i < 3 && walk.data != (char *)area + 2 + (i ? 2 : 0) + (i > 1 ? 4092 : 0))
					ktest_fail(t, __FILE__, __LINE__, "piece %u at the wrong place", i);
			}
			KEXPECT_EQ(t, i, 3u);
			KEXPECT_EQ(t, preempt_count(), base);
			ahash_request_free(req);
		}
		crypto_free_ahash(a);
	}
	free_pages((unsigned long)area, 1);
}

// Copies to and from a list whose pieces cross pages, from a start inside
// the second piece; bytes outside the range stay.
void crypto_scatterwalk_copies(struct ktest *t)
{
	auto *area = (u8 *)__get_free_pages(GFP_KERNEL, 2);
	auto *buf = (u8 *)kmalloc(8192, GFP_KERNEL);
	KEXPECT(t, area && buf);
	if (area && buf) {
		for (unsigned int i = 0; i < 4 * PAGE_SIZE; i++)
			area[i] = (u8)(i * 31 + 7);
		// Pieces: [10, 1010), [3000, 9000) across two pages, [12000, 16000).
		static const unsigned int piece[][2] = {{10, 1000}, {3000, 6000}, {12000, 4000}};
		struct scatterlist sg[3];
		sg_init_table(sg, 3);
		for (int i = 0; i < 3; i++)
			sg_set_buf(&sg[i], area + piece[i][0], piece[i][1]);
		// Offset 1100 of the list is byte 100 of the second piece; 6500 bytes
		// run to byte 1600 of the third.
		scatterwalk_map_and_copy(buf, sg, 1100, 6500, 0);
		// List byte 1100 is area byte 3000 + 100. The second piece supplies 5900 bytes up to 9000,
		// and the remaining 600 come from 12000 on.
		KEXPECT(t, !memcmp(buf, area + 3100, 5900));
		KEXPECT(t, !memcmp(buf + 5900, area + 12000, 600));
		memset(buf, 0xee, 6500);
		// The last argument is the direction: 0 copies from the list to buf, 1 from buf into the
		// list.
		scatterwalk_map_and_copy(buf, sg, 1100, 6500, 1);
		bool ok = true;
		// Covers the gaps between pieces too: a write running past the second piece shows at 9000,
		// one past the range at 12600.
		for (unsigned int i = 0; i < 4 * PAGE_SIZE; i++) {
			bool inside = (i >= 3100 && i < 9000) || (i >= 12000 && i < 12600);
			if (area[i] != (inside ? 0xee : (u8)(i * 31 + 7)))
				ok = false;
		}
		KEXPECT(t, ok);
	}
	kfree(buf);
	if (area)
		free_pages((unsigned long)area, 2);
}

} // namespace

// The tests share the live registry, so a fake left behind would reach later ones: sha1-ktest, for
// example, would go on winning lookups of sha1.
KTEST_SUITE(crypto, "crypto", KTEST_LATE, {"published_vectors", crypto_published_vectors},
	    {"sha1_million", crypto_sha1_million}, {"seeded_buffers", crypto_seeded_buffers},
	    {"template_on_demand", crypto_template_on_demand}, {"lookup_by_type", crypto_lookup_by_type},
	    {"registry_rules", crypto_registry_rules},
	    {"replacement_takes_instances_down", crypto_replacement_takes_instances_down}, {"crc32c_keys", crypto_crc32c_keys},
	    {"empty_pieces", crypto_empty_pieces}, {"walks_align", crypto_walks_align},
	    {"scatterwalk_copies", crypto_scatterwalk_copies});

// For the benchmark suite: each sample one digest of a 4 KiB page.
extern "C" int crypto_bench_digest_4k(struct ktest *t, const char *name, u64 *samples, int runs)
{
	// The result is the number of samples filled, 0 if the setup fails; entries from that index on
	// are not written.
	struct crypto_hash *h = crypto_alloc_hash(name, 0, 0);
	auto *page = (u8 *)__get_free_page(GFP_KERNEL);
	int n = 0;
	if (IS_ERR(h) || !page) {
		ktest_fail(t, __FILE__, __LINE__, "%s: no transform or page", name);
	} else {
		memset(page, 0x5a, PAGE_SIZE);
		struct scatterlist sg;
		sg_init_one(&sg, page, PAGE_SIZE);
		struct hash_desc desc = {h, 0};
		// Holds 20 bytes, so name must stand for a digest no wider than SHA-1's.
		u8 out[20];
		for (; n < runs; n++) {
			u64 t0 = rdtsc();
			// A failing digest ends the run before its time is stored, so n counts only completed
			// ones.
			if (crypto_hash_digest(&desc, &sg, PAGE_SIZE, out))
				break;
			samples[n] = rdtsc() - t0;
		}
	}
	if (!IS_ERR(h))
		crypto_free_hash(h);
	if (page)
		free_page((unsigned long)page);
	return n;
}
