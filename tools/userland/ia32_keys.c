/*
 * The key calls from an i386 program without a C library: add_key,
 * request_key and keyctl give what the 64-bit calls give. Prints
 * "ia32_keys: ok" and exits 0; a failed check prints "ia32_keys: fail N"
 * and exits N.
 */
#include "ia32_rt.h"
#include <quarn/keyctl.h>

const char ia32_program_name[] = "ia32_keys";

#define ENOKEY 126
#define EOPNOTSUPP 95
#define EPERM 1
#define EINVAL 22

static int equal(const char *a, const char *b, int n)
{
	for (int i = 0; i < n; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	long session = sys2(IA32_NR_keyctl, KEYCTL_JOIN_SESSION_KEYRING, 0);
	check(session >= 3, 1);
	check(sys3(IA32_NR_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0) == session, 2);
	long k = sys6(IA32_NR_add_key, (long)"user", (long)"k32", (long)"hello", 5, KEY_SPEC_SESSION_KEYRING, 0);
	check(k >= 3, 3);
	char buf[64];
	/* A short buffer still gets the payload's length back. */
	check(sys6(IA32_NR_keyctl, KEYCTL_READ, k, (long)buf, 2, 0, 0) == 5, 4);
	check(equal(buf, "he", 2), 5);
	long n = sys6(IA32_NR_keyctl, KEYCTL_DESCRIBE, k, (long)buf, sizeof(buf), 0, 0);
	check(n == 22 && equal(buf, "user;0;0;", 9) && equal(buf + 17, ";k32", 5), 6);
	/* Found, so nothing is constructed. */
	check(sys6(IA32_NR_request_key, (long)"user", (long)"k32", 0, KEY_SPEC_SESSION_KEYRING, 0, 0) == k, 7);
	check(sys6(IA32_NR_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, (long)"user", (long)"k32", 0, 0) == k, 8);
	check(sys6(IA32_NR_keyctl, KEYCTL_UPDATE, k, (long)"hi", 2, 0, 0) == 0, 9);
	check(sys6(IA32_NR_keyctl, KEYCTL_READ, k, (long)buf, sizeof(buf), 0, 0) == 2, 10);
	check(sys2(IA32_NR_keyctl, KEYCTL_REVOKE, k) == 0, 11);
	check(sys6(IA32_NR_keyctl, KEYCTL_READ, k, (long)buf, sizeof(buf), 0, 0) == -128, 12);
	/* The refusals. */
	check(sys6(IA32_NR_request_key, (long)"user", (long)"absent", 0, 0, 0, 0) == -ENOKEY, 20);
	check(sys6(IA32_NR_add_key, (long)".request_key_auth", (long)"x", (long)"p", 1, KEY_SPEC_SESSION_KEYRING,
		   0) == -EPERM, 21);
	check(sys2(IA32_NR_keyctl, 18, 0) == -EOPNOTSUPP, 22);
	check(sys3(IA32_NR_keyctl, KEYCTL_GET_KEYRING_ID, -8, 0) == -EINVAL, 23);
	check(sys3(IA32_NR_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_GROUP_KEYRING, 0) == -ENOKEY, 24);
	put("ia32_keys: ok\n");
	return 0;
}
