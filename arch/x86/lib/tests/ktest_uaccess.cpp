// User-memory access against a region that really ends: a vmalloc'd page
// stands for user memory, its guard page for the unmapped memory after it,
// and the thread's address limit is set at the page's end (or, to reach the
// fault paths past the range check, at the guard page's end).
#include <quarn/checksum.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/vmalloc.h>
#include <asm/page.h>
#include <asm/thread_info.h>

namespace {

// One mapped page with its guard page after it, and the address limit
// moved for the fixture's lifetime.
struct user_region {
	u8 *base = static_cast<u8 *>(vmalloc(PAGE_SIZE));
	unsigned long saved = current_thread_info()->addr_limit;
	u8 *end() const { return base + PAGE_SIZE; }
	void limit_at(const void *p) { current_thread_info()->addr_limit = (unsigned long)p; }
	bool ready(struct ktest *t)
	{
		KEXPECT(t, base);
		return base;
	}
	user_region()
	{
		if (base) {
			memset(base, 0x5a, PAGE_SIZE);
			limit_at(end());
		}
	}
	~user_region()
	{
		current_thread_info()->addr_limit = saved;
		vfree(base);
	}
};

bool all_bytes(const u8 *p, unsigned long n, u8 v)
{
	for (unsigned long i = 0; i < n; i++)
		if (p[i] != v)
			return false;
	return true;
}

void range_rules_at_the_limit(struct ktest *t)
{
	user_region r;
	if (!r.ready(t))
		return;
	u8 src[16];
	memset(src, 0xc3, sizeof(src));
	u8 *last16 = r.end() - 16;
	KEXPECT_EQ(t, copy_to_user(last16, src, 16), 16);
	KEXPECT(t, all_bytes(last16, 16, 0x5a));
	KEXPECT_EQ(t, copy_to_user(last16 - 1, src, 16), 0);
	KEXPECT(t, all_bytes(last16 - 1, 16, 0xc3));
	KEXPECT_EQ(t, clear_user(last16, 16), 0);
	KEXPECT(t, all_bytes(last16, 16, 0));
	KEXPECT_EQ(t, clear_user(last16, 17), 17);

	struct get_user_result g = __get_user_4(r.end() - 4);
	KEXPECT_EQ(t, g.err, 0);
	KEXPECT_EQ(t, g.val, 0); // cleared above
	memset(r.end() - 8, 0xa5, 4);
	g = __get_user_4(r.end() - 8);
	KEXPECT_EQ(t, g.err, 0);
	KEXPECT_EQ(t, g.val, 0xa5a5a5a5);
	g = __get_user_4(r.end() - 3);
	KEXPECT_EQ(t, g.err, -EFAULT);
	KEXPECT_EQ(t, g.val, 0);
	KEXPECT_EQ(t, __put_user_4(r.end() - 4, 0x11223344), 0);
	KEXPECT_EQ(t, __put_user_4(r.end() - 3, 1), -EFAULT);
	KEXPECT_EQ(t, __get_user_8(r.end() - 8).val, 0x11223344a5a5a5a5ul);

	// 4 GiB + 16: a 32-bit count would see 16 bytes and report success.
	unsigned long huge = (1ul << 32) + 16;
	KEXPECT_EQ(t, copy_to_user(r.base, src, huge), huge);
	KEXPECT_EQ(t, copy_from_user(src, r.base, 0), 0);
	KEXPECT(t, all_bytes(r.base, 16, 0x5a));
	KEXPECT_EQ(t, copy_to_user(r.base, src, 0), 0);
}

void null_address_faults(struct ktest *t)
{
	user_region r;
	if (!r.ready(t))
		return;
	u8 buf[16];
	memset(buf, 0x77, sizeof(buf));
	KEXPECT_EQ(t, copy_to_user(nullptr, buf, sizeof(buf)), sizeof(buf));
	KEXPECT_EQ(t, copy_from_user(buf, nullptr, sizeof(buf)), sizeof(buf));
	KEXPECT(t, all_bytes(buf, sizeof(buf), 0));
	KEXPECT_EQ(t, clear_user(nullptr, 8), 8);
	KEXPECT_EQ(t, __get_user_1(nullptr).err, -EFAULT);
	KEXPECT_EQ(t, strnlen_user(nullptr, 10), 0);
	KEXPECT_EQ(t, strncpy_from_user((char *)buf, nullptr, 4), -EFAULT);
}

// A source of which only the first m bytes are mapped: every copier leaves
// exactly the unmapped part uncopied and zero-fills it in the destination.
void copy_from_partly_mapped_source(struct ktest *t)
{
	struct copier {
		const char *name;
		unsigned long (*copy)(void *, const void *, unsigned long);
	};
	static const copier copiers[] = {
		{"copy_from_user", copy_from_user},
		{"unrolled", copy_user_generic_unrolled},
		{"string", copy_user_generic_string},
		{"nocache", __copy_user_nocache},
	};
	user_region r;
	if (!r.ready(t))
		return;
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		r.base[i] = (u8)(i * 7 + 1);
	r.limit_at(r.end() + PAGE_SIZE);
	static u8 dst[320 + 16 + 8];
	int reported = 0;
	for (const copier &c : copiers)
		for (unsigned long off = 0; off < 16; off++)
			for (unsigned long n = 0; n <= 300; n++) {
				unsigned long mapped = 40 + off;
				const u8 *src = r.end() - mapped;
				memset(dst, 0xee, sizeof(dst));
				unsigned long left = c.copy(dst + off, src, n);
				unsigned long want = n > mapped ? n - mapped : 0;
				unsigned long done = n - want;
				bool ok = left == want && !memcmp(dst + off, src, done) &&
					  all_bytes(dst + off + done, want, 0) &&
					  all_bytes(dst, off, 0xee) &&
					  all_bytes(dst + off + n, sizeof(dst) - off - n, 0xee);
				if (!ok && reported++ < 5)
					ktest_fail(t, __FILE__, __LINE__, "%s offset %lu length %lu: %lu left, want %lu",
						   c.name, off, n, left, want);
			}
	u8 small[100];
	memset(small, 0xee, sizeof(small));
	KEXPECT_EQ(t, copy_from_user(small, r.end() - 40, 100), 60);
	KEXPECT(t, all_bytes(small + 40, 60, 0));
}

void copy_to_partly_mapped_destination(struct ktest *t)
{
	user_region r;
	if (!r.ready(t))
		return;
	r.limit_at(r.end() + PAGE_SIZE);
	u8 src[100];
	memset(src, 0x3c, sizeof(src));
	KEXPECT_EQ(t, copy_to_user(r.end() - 40, src, 100), 60);
	KEXPECT(t, all_bytes(r.end() - 40, 40, 0x3c));
	// A fault in the word phase ends the clearing.
	KEXPECT_EQ(t, clear_user(r.end() - 13, 30), 22);
	KEXPECT(t, all_bytes(r.end() - 13, 8, 0));
	// Faults inside the 64-byte blocks: the count left is exact to the
	// word, and every word before the fault is cleared.
	struct clear_row {
		unsigned long before_end, n, left;
	} clear_rows[] = {
		{0, 64, 64},		// first word of the first block
		{13, 100, 92},		// second word straddles the end
		{64 + 24, 200, 112},	// fourth word of the second block
		{8 * 7, 128, 72},	// last word of the first block is the last mapped one
	};
	for (const clear_row &c : clear_rows) {
		u8 *at = r.end() - c.before_end;
		memset(at, 0x77, c.before_end);
		unsigned long left = clear_user(at, c.n);
		if (left != c.left)
			ktest_fail(t, __FILE__, __LINE__, "clear_user %lu before the end, %lu bytes: %lu left, want %lu",
				   c.before_end, c.n, left, c.left);
		KEXPECT(t, all_bytes(at, c.n - c.left, 0));
		KEXPECT(t, all_bytes(at + (c.n - c.left), c.before_end - (c.n - c.left), 0x77));
	}
	KEXPECT_EQ(t, copy_in_user(r.base, r.end() - 20, 30), 10);
	KEXPECT_EQ(t, __get_user_8(r.end() - 4).err, -EFAULT);
}

void strings(struct ktest *t)
{
	user_region r;
	if (!r.ready(t))
		return;
	memcpy(r.base, "abcdefg", 8);
	KEXPECT_EQ(t, strnlen_user((char *)r.base, 5), 6);
	KEXPECT_EQ(t, strnlen_user((char *)r.base, 100), 8);
	KEXPECT_EQ(t, strlen_user((char *)r.base), 8);
	memcpy(r.base, "ab", 3);
	char dst[8];
	memset(dst, 'x', sizeof(dst));
	KEXPECT_EQ(t, strncpy_from_user(dst, (char *)r.base, 4), 2);
	KEXPECT(t, !memcmp(dst, "ab\0x", 4));
	KEXPECT_EQ(t, strncpy_from_user(dst, (char *)r.base, 1), 1);
	// The last bytes before the guard page, without a NUL.
	char *tail = (char *)r.end() - 3;
	memcpy(tail, "xyz", 3);
	r.limit_at(r.end() + PAGE_SIZE);
	KEXPECT_EQ(t, strnlen_user(tail, 10), 0);
	KEXPECT_EQ(t, strlen_user(tail), 0);
	KEXPECT_EQ(t, strncpy_from_user(dst, tail, 8), -EFAULT);
	KEXPECT_EQ(t, strncpy_from_user(dst, tail, 3), 3);
	// Every alignment, end and limit against the byte-by-byte answer,
	// and strings that run up to the guard page.
	r.limit_at(r.end());
	for (unsigned align = 0; align < 8; align++)
		for (int len = 0; len < 20; len++)
			for (long n = 0; n < 24; n++) {
				char *str = (char *)r.base + 64 + align;
				memset(str - 8, 0, 48);
				memset(str, 'q', (size_t)len);
				long want = len <= n ? len + 1 : n + 1;
				KEXPECT_EQ(t, strnlen_user(str, n), want);
			}
	r.limit_at(r.end() + PAGE_SIZE);
	for (int len = 1; len <= 9; len++) {
		char *str = (char *)r.end() - len;
		memset(str, 'q', (size_t)len);
		str[len - 1] = 0;
		KEXPECT_EQ(t, strnlen_user(str, 100), len);
		str[len - 1] = 'q';
		KEXPECT_EQ(t, strnlen_user(str, len - 1), len);
		KEXPECT_EQ(t, strnlen_user(str, len), 0);
	}
}

// The checksum copies agree with csum_partial at every alignment of the
// user side, and report the range check and faults as the status.
void checksum_copies(struct ktest *t)
{
	user_region r;
	if (!r.ready(t))
		return;
	static u8 kbuf[600];
	for (unsigned i = 0; i < sizeof(kbuf); i++)
		kbuf[i] = (u8)(i * 13 + 5);
	static const int lengths[] = {0, 1, 2, 7, 64, 65, 301, 512};
	for (unsigned align = 0; align < 8; align++)
		for (int n : lengths) {
			u8 *user = r.base + 64 + align;
			u16 want = csum_fold(csum_partial(kbuf, n, 0x1234));
			int err = 1;
			u32 s = csum_partial_copy_to_user(kbuf, user, n, 0x1234, &err);
			KEXPECT_EQ(t, err, 0);
			KEXPECT_EQ(t, csum_fold(s), want);
			KEXPECT(t, !memcmp(user, kbuf, n));
			static u8 back[600];
			err = 1;
			s = csum_partial_copy_from_user(user, back, n, 0x1234, &err);
			KEXPECT_EQ(t, err, 0);
			KEXPECT_EQ(t, csum_fold(s), want);
			KEXPECT(t, !memcmp(back, kbuf, n));
		}

	u8 dst[64];
	int err = 0;
	memset(dst, 0xee, sizeof(dst));
	KEXPECT_EQ(t, csum_partial_copy_from_user(r.end() - 32, dst, 64, 0xabcd, &err), 0xabcd);
	KEXPECT_EQ(t, err, -EFAULT);
	KEXPECT(t, all_bytes(dst, 64, 0));
	err = 0;
	KEXPECT_EQ(t, csum_partial_copy_to_user(kbuf, r.end() - 32, 64, 0xabcd, &err), 0);
	KEXPECT_EQ(t, err, -EFAULT);

	// Past the range check: faults in the core and in the alignment step.
	r.limit_at(r.end() + PAGE_SIZE);
	static u8 big[256];
	memset(big, 0xee, sizeof(big));
	err = 0;
	(void)csum_partial_copy_from_user(r.end() - 136, big, 256, 0, &err);
	KEXPECT_EQ(t, err, -EFAULT);
	KEXPECT(t, all_bytes(big, 256, 0));
	err = 0;
	(void)csum_partial_copy_to_user(kbuf, r.end() - 136, 256, 0, &err);
	KEXPECT_EQ(t, err, -EFAULT);
}

// A fault while the wrapper aligns the source must not leave stale kernel
// bytes in the destination.
void csum_alignment_fault_zero_fills(struct ktest *t)
{
	user_region r;
	if (!r.ready(t))
		return;
	r.limit_at(r.end() + PAGE_SIZE);
	u8 dst[32];
	memset(dst, 0xee, sizeof(dst));
	int err = 0;
	// The first 2-byte step straddles the guard page.
	(void)csum_partial_copy_from_user(r.end() - 1, dst, 32, 0, &err);
	KEXPECT_EQ(t, err, -EFAULT);
	KEXPECT(t, all_bytes(dst, 32, 0));
}

} // namespace

KTEST_SUITE(uaccess, "uaccess", KTEST_LATE,
	    {"range rules at the limit", range_rules_at_the_limit},
	    {"address 0 faults", null_address_faults},
	    {"copy from a partly mapped source", copy_from_partly_mapped_source},
	    {"copy to a partly mapped destination", copy_to_partly_mapped_destination},
	    {"user strings", strings},
	    {"checksum copies", checksum_copies},
	    {"checksum alignment fault zero-fills", csum_alignment_fault_zero_fills});
