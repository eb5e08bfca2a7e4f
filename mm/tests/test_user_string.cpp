// strndup_user over the host's one address space, whose bad page faults.
#include <gtest/gtest.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/user_string.h>
#include <cstdlib>
#include <cstring>
#include "fake_user_copy.h"

namespace {

TEST(strndup_user, takes_at_most_n_minus_one_characters)
{
	struct row {
		const char *text;
		long n;
		long error; // 0: copied
	} rows[] = {
		{"abcd", 5, 0}, // n - 1 characters
		{"abcd", 4, -EINVAL},
		{"", 1, 0},
		{"abcd", 100, 0},
	};
	for (const row &r : rows) {
		char *p = strndup_user(user_in<char>(r.text), r.n);
		if (r.error) {
			EXPECT_TRUE(IS_ERR(p)) << r.text << " " << r.n;
			EXPECT_EQ(PTR_ERR(p), r.error) << r.text << " " << r.n;
			continue;
		}
		ASSERT_FALSE(IS_ERR(p)) << r.text << " " << r.n;
		EXPECT_STREQ(p, r.text);
		kfree(p);
	}
}

TEST(strndup_user, an_unreadable_string_faults)
{
	char *p = strndup_user(user_in<char>((const char *)bad_page), 10);
	ASSERT_TRUE(IS_ERR(p));
	EXPECT_EQ(PTR_ERR(p), -EFAULT);
}

} // namespace

EXTERN_C_BEGIN
long strnlen_user(const char *s, long n)
{
	// The fault check comes before the byte is read. The result counts the null, and exceeds n
	// when the string is too long: "abcd" with n of 4 gives 5, which must become -EINVAL. A return
	// of 0 means a fault.
	for (long i = 0; i <= n; i++) {
		if (touches_bad_page(s + i, 1))
			return 0;
		if (!s[i])
			return i + 1;
	}
	return n + 1;
}
void *__kmalloc(size_t size, gfp_t gfp) { return malloc(size); }
void kfree(const void *p) { free((void *)p); }
EXTERN_C_END
