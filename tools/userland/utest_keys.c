/* The key store: user keys, keyrings, quotas, request-key. */
#include "utest_util.h"

/* Keys: the calls through syscall(), the numbers from Quarn's header. */
static long add_key_call(const char *type, const char *desc, const void *payload, size_t len, int ring)
{
	/* The result is the key's serial, or -1 with the reason left in errno. Callers that check the
	   reason clear errno first, so a value left by an earlier call cannot pass for this one. */
	return syscall(SYS_add_key, type, desc, payload, len, ring);
}
static long keyctl_call(int op, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
	/* Arguments are passed as unsigned long. The special keyring ids are negative, and sign
	   extension keeps their low 32 bits intact. */
	return syscall(SYS_keyctl, op, a2, a3, a4, a5);
}
static long request_key_call(const char *type, const char *desc, const char *callout, int dest)
{
	return syscall(SYS_request_key, type, desc, callout, dest);
}

/* The /proc/keys line of the key with this serial, or "" when absent. */
static void proc_keys_line(long serial, char *line, size_t size)
{
	/* The serial is matched as eight hex digits and a space at the start of a line, so 0x1234 is
	   looked up as "00001234 ". One read supplies the text, newlines are replaced by terminators
	   in place, and a line too long for the caller is cut to size - 1 bytes. An empty result means
	   the key was not listed. */
	char want[16], buf[8192];
	snprintf(want, sizeof(want), "%08lx ", serial);
	line[0] = 0;
	int fd = open("/proc/keys", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	CHECK(n >= 0);
	close(fd);
	buf[n] = 0;
	for (char *p = buf; *p;) {
		char *end = strchr(p, '\n');
		if (end)
			*end = 0;
		if (strncmp(p, want, strlen(want)) == 0) {
			size_t len = strlen(p) < size - 1 ? strlen(p) : size - 1;
			memcpy(line, p, len);
			line[len] = 0;
			return;
		}
		if (!end)
			break;
		p = end + 1;
	}
}

static void case_keys_user_key(void)
{
	mount_proc();
	/* A new session keyring keeps this case apart from keys left by earlier ones. The other cases
	   that add keys start the same way. */
	CHECK(keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3);
	long k = add_key_call("user", "qk", "hello", 5, KEY_SPEC_SESSION_KEYRING);
	CHECK(k >= 3);
	char buf[64], line[256], want[256];
	/* The length counts the terminating zero: "user;0;0;3b3f0000;qk" has 20 characters, which
	   makes 21. */
	CHECK(keyctl_call(KEYCTL_DESCRIBE, k, (unsigned long)buf, sizeof(buf), 0) == 21);
	CHECK(strcmp(buf, "user;0;0;3b3f0000;qk") == 0);
	memset(buf, 0, sizeof(buf));
	/* The call reports the full payload length, 5, but copies no more than the 2 bytes offered.
	   The third byte, still zero from the memset, shows that the copy stopped there. */
	CHECK(keyctl_call(KEYCTL_READ, k, (unsigned long)buf, 2, 0) == 5 && memcmp(buf, "he\0", 3) == 0);
	proc_keys_line(k, line, sizeof(line));
	snprintf(want, sizeof(want), "%08lx I--Q--     1 perm 3b3f0000     0     0 user      qk: 5", k);
	CHECK(strcmp(line, want) == 0);

	/* The same description in the same keyring updates the key. */
	CHECK(add_key_call("user", "qk", "world!", 6, KEY_SPEC_SESSION_KEYRING) == k);
	CHECK(keyctl_call(KEYCTL_READ, k, (unsigned long)buf, sizeof(buf), 0) == 6 && memcmp(buf, "world!", 6) == 0);

	static const struct {
		/* A timeout of 90 seconds shows as whole minutes, 90 / 60 = 1, while anything under a
		   minute shows in seconds. A timeout of 0 removes the expiry, which brings back "perm". */
		unsigned timeout;
		const char *column;
	} expiry[] = {{90, "1m"}, {59, "59s"}, {0, "perm"}};
	for (size_t i = 0; i < sizeof(expiry) / sizeof(expiry[0]); i++) {
		CHECK(keyctl_call(KEYCTL_SET_TIMEOUT, k, expiry[i].timeout, 0, 0) == 0);
		proc_keys_line(k, line, sizeof(line));
		snprintf(want, sizeof(want), " %4s ", expiry[i].column);
		/* The expiry column starts at offset 21: 8 digits of serial, a space, 6 flags and 6
		   characters of usage count. Requiring the match exactly there also checks the width of
		   the columns before it. */
		CHECK(strstr(line, want) == line + 21);
	}

	/* Reading needs no READ bit from its possessor. */
	CHECK(keyctl_call(KEYCTL_SETPERM, k, KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_SETATTR | KEY_USR_VIEW, 0, 0) == 0);
	CHECK(keyctl_call(KEYCTL_READ, k, (unsigned long)buf, sizeof(buf), 0) == 6);
	errno = 0;
	CHECK(keyctl_call(KEYCTL_UPDATE, k, (unsigned long)"x", 1, 0) == -1 && errno == EACCES);

	long e = add_key_call("user", "soon", "x", 1, KEY_SPEC_SESSION_KEYRING);
	CHECK(e >= 3 && keyctl_call(KEYCTL_SET_TIMEOUT, e, 1, 0, 0) == 0);
	/* Two seconds carry the key past its one-second timeout. An expired key refuses to be read but
	   keeps its line in /proc/keys, marked "expd". */
	sleep(2);
	errno = 0;
	CHECK(keyctl_call(KEYCTL_READ, e, (unsigned long)buf, sizeof(buf), 0) == -1 && errno == EKEYEXPIRED);
	proc_keys_line(e, line, sizeof(line));
	CHECK(strstr(line, " expd ") != NULL);

	long r = add_key_call("user", "gone", "x", 1, KEY_SPEC_SESSION_KEYRING);
	CHECK(r >= 3 && keyctl_call(KEYCTL_REVOKE, r, 0, 0, 0) == 0);
	errno = 0;
	CHECK(keyctl_call(KEYCTL_READ, r, (unsigned long)buf, sizeof(buf), 0) == -1 && errno == EKEYREVOKED);
	proc_keys_line(r, line, sizeof(line));
	/* Offset 9 skips the serial and its space to reach the flags, where a revoked key has R in
	   second place. */
	CHECK(strncmp(line + 9, "IR-Q--", 6) == 0);

	/* The session keyring lists its keys by serial. */
	int serials[8];
	long ses = keyctl_call(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0, 0, 0);
	/* Three serials of 4 bytes make 12: the expired and the revoked key are still linked, although
	   neither can be read. */
	CHECK(keyctl_call(KEYCTL_READ, ses, (unsigned long)serials, sizeof(serials), 0) == 12);
	CHECK(serials[0] == k && serials[1] == e && serials[2] == r);
	CHECK(keyctl_call(KEYCTL_UNLINK, k, ses, 0, 0) == 0);
}

static void case_keys_bad_input(void)
{
	CHECK(keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3);
	/* Every row takes its payload from this buffer and only the length differs. The largest row
	   uses exactly all 32768 bytes, so its refusal cannot come from memory that is not there. */
	static char big[32768];
	static const struct {
		const char *what, *type, *desc;
		size_t len;
		int err;
	} adds[] = {
		{"the authorisation type", ".request_key_auth", "d", 1, EPERM},
		{"a 32-character type", "abcdefghijklmnopqrstuvwxyz012345", "d", 1, EINVAL},
		{"an unknown type", "nosuch", "d", 1, ENODEV},
		{"an empty payload", "user", "d", 0, EINVAL},
		{"a 32768-byte payload", "user", "d", 32768, EINVAL},
		{"an empty description", "user", "", 1, EINVAL},
	};
	for (size_t i = 0; i < sizeof(adds) / sizeof(adds[0]); i++) {
		errno = 0;
		/* A failure is reported under the row's own description, because the line number is the
		   same for the whole table. */
		if (add_key_call(adds[i].type, adds[i].desc, big, adds[i].len, KEY_SPEC_SESSION_KEYRING) != -1 ||
		    errno != adds[i].err)
			fail_at(__LINE__, adds[i].what);
	}
	static const struct {
		const char *what;
		int op;
		long a2, a3;
		int err;
	} ctls[] = {
		{"option 18", 18, 0, 0, EOPNOTSUPP},
		{"the group keyring", KEYCTL_GET_KEYRING_ID, KEY_SPEC_GROUP_KEYRING, 0, ENOKEY},
		{"id -8", KEYCTL_GET_KEYRING_ID, -8, 0, EINVAL},
		{"no such key", KEYCTL_GET_KEYRING_ID, 0x7ffffff0, 0, ENOKEY},
		{"negate without authority", KEYCTL_NEGATE, 0x7ffffff0, 10, EPERM},
		{"instantiate without authority", KEYCTL_INSTANTIATE, 0x7ffffff0, 0, EPERM},
		{"no assumed authority", KEYCTL_GET_KEYRING_ID, KEY_SPEC_REQKEY_AUTH_KEY, 0, ENOKEY},
		{"bad permission bits", KEYCTL_SETPERM, KEY_SPEC_SESSION_KEYRING, 0x40, EINVAL},
		{"group request-key default", KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_GROUP_KEYRING, 0, EINVAL},
		{"negative authority id", KEYCTL_ASSUME_AUTHORITY, -1, 0, EINVAL},
	};
	for (size_t i = 0; i < sizeof(ctls) / sizeof(ctls[0]); i++) {
		errno = 0;
		if (keyctl_call(ctls[i].op, ctls[i].a2, ctls[i].a3, 0, 0) != -1 || errno != ctls[i].err)
			fail_at(__LINE__, ctls[i].what);
	}
	errno = 0;
	/* Without callout text the request is only a search, so a missing key gives ENOKEY and no
	   helper program is started. */
	CHECK(request_key_call("user", "nosuch", NULL, 0) == -1 && errno == ENOKEY);
	/* The thread keyring is made on demand, and only then. */
	errno = 0;
	CHECK(keyctl_call(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0, 0, 0) == -1 && errno == ENOKEY);
	/* The argument after the id asks for the keyring to be created. The call above passed 0 and
	   found nothing. */
	CHECK(keyctl_call(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 1, 0, 0) >= 3);
	CHECK(keyctl_call(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_USER_KEYRING, 0, 0, 0) == 4);
	/* Both calls return the setting in force, so asking for no change reads back the 4 set just
	   before. */
	CHECK(keyctl_call(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_NO_CHANGE, 0, 0, 0) == 4);
}

static void case_keys_keyrings(void)
{
	mount_proc();
	CHECK(keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3);
	/* A chain of eight keyrings: r[0] holds r[1] and so on. */
	long r[8];
	for (int i = 0; i < 8; i++) {
		char name[8];
		snprintf(name, sizeof(name), "r%d", i);
		/* The first keyring goes into the session keyring and each later one into its predecessor.
		   The parent is chosen by serial, which is why the array must be filled in order. */
		r[i] = add_key_call("keyring", name, NULL, 0, i ? (int)r[i - 1] : KEY_SPEC_SESSION_KEYRING);
		CHECK(r[i] >= 3);
	}
	errno = 0;
	CHECK(keyctl_call(KEYCTL_LINK, r[0], r[0], 0, 0) == -1 && errno == EDEADLK);
	errno = 0;
	/* r[3] already lies below r[0], so this link would close the loop r0, r1, r2, r3, r0. The call
	   before it is the shortest such loop, a keyring inside itself. */
	CHECK(keyctl_call(KEYCTL_LINK, r[0], r[3], 0, 0) == -1 && errno == EDEADLK);
	/* The cycle check runs out of depth before r[7]. */
	long top = add_key_call("keyring", "top", NULL, 0, KEY_SPEC_SESSION_KEYRING);
	errno = 0;
	/* No loop would arise here, yet the link is refused because the chain of eight below it is too
	   deep to check to its end. Starting from r[1] leaves seven keyrings, and that link is
	   accepted. */
	CHECK(top >= 3 && keyctl_call(KEYCTL_LINK, r[0], top, 0, 0) == -1 && errno == ELOOP);
	CHECK(keyctl_call(KEYCTL_LINK, r[1], top, 0, 0) == 0);

	/* A key 6 levels below the top is found; 7 levels below, not. */
	long six = add_key_call("user", "six", "6", 1, (int)r[6]);
	long seven = add_key_call("user", "seven", "7", 1, (int)r[7]);
	CHECK(six >= 3 && seven >= 3);
	CHECK(keyctl_call(KEYCTL_SEARCH, r[0], (unsigned long)"user", (unsigned long)"six", 0) == six);
	errno = 0;
	CHECK(keyctl_call(KEYCTL_SEARCH, r[0], (unsigned long)"user", (unsigned long)"seven", 0) == -1 &&
	      errno == ENOKEY);

	/* A second key of one description displaces the first in its slot. */
	long a = add_key_call("keyring", "a", NULL, 0, KEY_SPEC_SESSION_KEYRING);
	long k1 = add_key_call("user", "same", "1", 1, (int)a);
	long other = add_key_call("user", "other", "o", 1, (int)a);
	long b = add_key_call("keyring", "b", NULL, 0, KEY_SPEC_SESSION_KEYRING);
	long k2 = add_key_call("user", "same", "2", 1, (int)b);
	CHECK(k1 >= 3 && k2 >= 3 && k1 != k2 && other >= 3);
	CHECK(keyctl_call(KEYCTL_LINK, k2, a, 0, 0) == 0);
	int serials[4];
	CHECK(keyctl_call(KEYCTL_READ, a, (unsigned long)serials, sizeof(serials), 0) == 8);
	/* k2 was created after "other" but comes first, because it took over the slot that k1 held.
	   The total stays at two serials, 8 bytes. */
	CHECK(serials[0] == k2 && serials[1] == other);
	/* Reading 6 bytes of two serials copies one and a half. */
	memset(serials, 0, sizeof(serials));
	CHECK(keyctl_call(KEYCTL_READ, a, (unsigned long)serials, 6, 0) == 8);
	/* As with a user key, the full size of 8 is returned although only 6 bytes fit. On this
	   little-endian machine the two extra bytes are the low half of the second serial, and the
	   high half keeps the zero from the memset. */
	CHECK(serials[0] == k2 && (serials[1] & 0xffff) == (other & 0xffff) && (serials[1] >> 16) == 0);
	CHECK(keyctl_call(KEYCTL_CLEAR, a, 0, 0, 0) == 0);
	CHECK(keyctl_call(KEYCTL_READ, a, (unsigned long)serials, sizeof(serials), 0) == 0);
	errno = 0;
	/* Clearing the keyring "a" already removed k2 from it, hence ENOENT. The key's link in "b" is
	   separate and can still be removed. */
	CHECK(keyctl_call(KEYCTL_UNLINK, k2, a, 0, 0) == -1 && errno == ENOENT);
	CHECK(keyctl_call(KEYCTL_UNLINK, k2, b, 0, 0) == 0);

	/* With room in the quota, a keyring holds 508 keys and no more. */
	int fd = open("/proc/sys/kernel/keys/root_maxkeys", O_WRONLY);
	/* The limit has to go up first, or root's own key quota would stop the loop before the keyring
	   is full. */
	CHECK(fd >= 0 && write(fd, "1000", 4) == 4);
	long big = add_key_call("keyring", "big", NULL, 0, KEY_SPEC_SESSION_KEYRING);
	CHECK(big >= 3);
	/* The names run from "0" to "507", so the key "508" added after the loop is the 509th and the
	   one that must be refused. */
	for (int i = 0; i < 508; i++) {
		char name[8];
		snprintf(name, sizeof(name), "%d", i);
		if (add_key_call("user", name, "x", 1, (int)big) < 3)
			fail_at(__LINE__, "a link below 509");
	}
	errno = 0;
	long last = add_key_call("user", "508", "x", 1, (int)big);
	/* errno is saved at once because the clean-up calls below may change it. The result is judged
	   only after the keyring is emptied and the limit is back at 200, so a wrong result does not
	   leave the raised limit behind. */
	int err = errno;
	CHECK(keyctl_call(KEYCTL_CLEAR, big, 0, 0, 0) == 0);
	/* The first write moved the file offset, so it is set back to the start before the second
	   value is written. */
	CHECK(lseek(fd, 0, SEEK_SET) == 0 && write(fd, "200", 3) == 3);
	close(fd);
	CHECK(last == -1 && err == ENFILE);
}

/* uid 1000 holds at most 199 charged keys by default. */
static void case_keys_quota(void)
{
	mount_proc();
	CHECK(keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		/* The child takes a session keyring of its own after changing uid, so the keys it adds do
		   not go into the one made by root. Its exit status names the step that failed, from 2 to
		   5. */
		if (setresuid(1000, 1000, 1000) != 0 || keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) < 3)
			_exit(2);
		long ret;
		int i = 0;
		do {
			char name[8];
			snprintf(name, sizeof(name), "q%d", i++);
			ret = add_key_call("user", name, "x", 1, KEY_SPEC_SESSION_KEYRING);
		} while (ret >= 3 && i < 300);
		if (ret != -1 || errno != EDQUOT)
			_exit(3);
		char buf[4096];
		int fd = open("/proc/key-users", O_RDONLY);
		ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
		if (n < 0)
			_exit(4);
		buf[n] = 0;
		char *line = strstr(buf, " 1000: ");
		/* The "199/200" must come before the end of the line for uid 1000, otherwise a later
		   user's line could satisfy the search. */
		_exit(line && strstr(line, " 199/200 ") && strstr(line, " 199/200 ") < strchr(line, '\n') ? 0 : 5);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* Root's listing skips a key it may not view (another uid: the keys
	 * above may still be on their way out). */
	int to_parent[2], to_child[2];
	CHECK(pipe(to_parent) == 0 && pipe(to_child) == 0);
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		/* The value -1 is sent when the setup fails, so the parent's check for a serial of at
		   least 3 catches it without waiting on a child that has nothing to report. */
		int k = -1;
		char c;
		if (setresuid(1001, 1001, 1001) == 0 && keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3)
			k = (int)add_key_call("user", "hidden", "x", 1, KEY_SPEC_SESSION_KEYRING);
		if (write(to_parent[1], &k, sizeof(k)) != sizeof(k) || read(to_child[0], &c, 1) < 0)
			_exit(2);
		_exit(0);
	}
	int hidden;
	char line[256];
	CHECK(read(to_parent[0], &hidden, sizeof(hidden)) == sizeof(hidden) && hidden >= 3);
	proc_keys_line(hidden, line, sizeof(line));
	CHECK(write(to_child[1], "x", 1) == 1);
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(line[0] == 0);
	/* The counterpart of the hidden key: root's own key does appear, so the empty line above comes
	   from permissions and not from a search that never matches. */
	long k = add_key_call("user", "mine", "x", 1, KEY_SPEC_SESSION_KEYRING);
	CHECK(k >= 3);
	proc_keys_line(k, line, sizeof(line));
	CHECK(line[0] != 0);
}

/* A request with callout information and no program: the helper's error,
 * then the negative key refuses at once. */
static void case_keys_request_without_program(void)
{
	CHECK(keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3);
	errno = 0;
	/* Any error will do the first time, since it comes from the failed attempt to start the
	   helper. That attempt leaves a negative key in the session keyring, and the second request
	   finds it there. */
	CHECK(request_key_call("user", "absent", "info", KEY_SPEC_SESSION_KEYRING) == -1 && errno != 0);
	errno = 0;
	CHECK(request_key_call("user", "absent", "info", KEY_SPEC_SESSION_KEYRING) == -1 && errno == ENOKEY);
}

/* The lines /sbin/request-key logged for one key serial. */
static int request_key_runs(long serial, char *last, size_t size)
{
	char want[24], buf[4096];
	/* The bar after the serial keeps 12 from matching a line for 123. The function returns the
	   number of matching lines and copies the last one out; with no match, or no log at all, it
	   returns 0 and leaves the caller's buffer alone. */
	snprintf(want, sizeof(want), "create|%ld|", serial);
	int fd = open("/tmp/request_key.log", O_RDONLY);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n < 0)
		return 0;
	buf[n] = 0;
	int runs = 0;
	for (char *p = buf; *p;) {
		char *end = strchr(p, '\n');
		if (end)
			*end = 0;
		if (!strncmp(p, want, strlen(want))) {
			runs++;
			size_t len = strlen(p) < size - 1 ? strlen(p) : size - 1;
			memcpy(last, p, len);
			last[len] = 0;
		}
		if (!end)
			break;
		p = end + 1;
	}
	return runs;
}

static void case_keys_request_program(void)
{
	CHECK(keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3);
	/* The special id is a negative placeholder, while the log line compared below holds the
	   keyring's real serial, so it is looked up here. */
	long session = keyctl_call(KEYCTL_GET_KEYRING_ID, (unsigned long)KEY_SPEC_SESSION_KEYRING, 0, 0, 0);
	CHECK(session >= 3);
	/* Removing an old log makes the run counts start from zero. The result is ignored because the
	   file need not exist. */
	unlink("/tmp/request_key.log");
	/* symlink fails if the path is taken, so the case needs /sbin/request-key to be absent at the
	   start. The link is removed again at the end, which also suits the case that expects no
	   program there. */
	CHECK(symlink("/utest/request_key", "/sbin/request-key") == 0);

	/* "ok..." is made from the callout; the program saw the requester's rings. */
	long k = request_key_call("user", "made", "ok-made", KEY_SPEC_SESSION_KEYRING);
	CHECK(k >= 3);
	char buf[64] = {0}, line[256] = "", want[256];
	CHECK(keyctl_call(KEYCTL_READ, k, (unsigned long)buf, sizeof(buf), 0) == 7 && !memcmp(buf, "ok-made", 7));
	CHECK(request_key_runs(k, line, sizeof(line)) == 1);
	snprintf(want, sizeof(want), "create|%ld|%d|%d|0|0|%ld|", k, (int)getuid(), (int)getgid(), session);
	CHECK(!strcmp(line, want));
	/* Found again without a run. */
	CHECK(request_key_call("user", "made", "ok-made", KEY_SPEC_SESSION_KEYRING) == k);
	/* The count is still one: the second request was answered by the key already in the session
	   keyring. */
	CHECK(request_key_runs(k, line, sizeof(line)) == 1);

	/* Negated: the call gives the key without waiting for it to be
	 * positive; in @s the negative key answers searches and the retry. */
	long neg = request_key_call("user", "refused", "nope", KEY_SPEC_SESSION_KEYRING);
	CHECK(neg >= 3 && neg != k);
	errno = 0;
	CHECK(keyctl_call(KEYCTL_SEARCH, (unsigned long)KEY_SPEC_SESSION_KEYRING, (unsigned long)"user",
			  (unsigned long)"refused", 0) == -1 && errno == ENOKEY);
	int fd = open("/tmp/request_key.log", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t before = read(fd, buf, sizeof(buf));
	close(fd);
	errno = 0;
	CHECK(request_key_call("user", "refused", "nope", KEY_SPEC_SESSION_KEYRING) == -1 && errno == ENOKEY);
	fd = open("/tmp/request_key.log", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, buf, sizeof(buf)) == before);
	close(fd);

	/* Two racing requesters: one run, one key for both. */
	int pipes[2];
	CHECK(pipe(pipes) == 0);
	pid_t kids[2];
	/* Both children inherit the session keyring across fork, so a key built for one can be found
	   by the other. */
	for (int i = 0; i < 2; i++) {
		kids[i] = fork();
		if (kids[i] == 0) {
			long got = request_key_call("user", "raced", "ok-slow", KEY_SPEC_SESSION_KEYRING);
			(void)!write(pipes[1], &got, sizeof(got));
			_exit(got >= 3 ? 0 : 1);
		}
	}
	long got[2] = {0, 0};
	for (int i = 0; i < 2; i++) {
		int status = -1;
		CHECK(waitpid(kids[i], &status, 0) == kids[i] && WIFEXITED(status) && WEXITSTATUS(status) == 0);
		/* A child writes its serial before it exits with 0, so once child i has been reaped at
		   least i + 1 values have been written and the read does not hang. The values may arrive
		   in either order, which does not matter because they only have to be equal. */
		CHECK(read(pipes[0], &got[i], sizeof(got[i])) == sizeof(got[i]));
	}
	close(pipes[0]);
	close(pipes[1]);
	CHECK(got[0] == got[1] && got[0] >= 3);
	CHECK(request_key_runs(got[0], line, sizeof(line)) == 1);
	CHECK(unlink("/sbin/request-key") == 0);
}

/* The 32-bit calls give the 64-bit results. */
static void case_keys_ia32(void)
{
	char out[256];
	pid_t pid;
	char *const argv[] = {"ia32_keys", NULL};
	int status = run_captured_argv("/utest/ia32_keys", argv, out, sizeof(out), &pid);
	if (strcmp(out, "ia32_keys: ok\n") != 0)
		say("utest: ia32_keys: status %#x, got \"%s\"\n", status, out);
	/* Both the text and the exit status must be right, so a program that prints its success line
	   and then dies still fails the case. */
	CHECK(strcmp(out, "ia32_keys: ok\n") == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* After exec the process keyring is gone and the session keyring stays. */
void keys_after_exec(const char *session)
{
	/* Runs in the new program image and reports through its exit status. The lookups pass 0 for
	   creation; with 1, the process keyring would be made afresh and its loss would go unseen. */
	errno = 0;
	int gone = keyctl_call(KEYCTL_GET_KEYRING_ID, (unsigned long)KEY_SPEC_PROCESS_KEYRING, 0, 0, 0) == -1 &&
		   errno == ENOKEY;
	long now = keyctl_call(KEYCTL_GET_KEYRING_ID, (unsigned long)KEY_SPEC_SESSION_KEYRING, 0, 0, 0);
	_exit(gone && now == atol(session) ? 0 : 1);
}

static void case_keys_across_exec(void)
{
	CHECK(keyctl_call(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) >= 3);
	pid_t pid = fork();
	if (pid == 0) {
		/* The process keyring is created on purpose before the exec, otherwise its absence
		   afterwards would show nothing. */
		long proc = keyctl_call(KEYCTL_GET_KEYRING_ID, (unsigned long)KEY_SPEC_PROCESS_KEYRING, 1, 0, 0);
		long session = keyctl_call(KEYCTL_GET_KEYRING_ID, (unsigned long)KEY_SPEC_SESSION_KEYRING, 0, 0, 0);
		if (proc < 3 || session < 3)
			_exit(2);
		char arg[24];
		snprintf(arg, sizeof(arg), "%ld", session);
		/* The test program executes itself again. The session serial travels as decimal text in
		   the arguments, since the new image keeps none of the old one's memory. */
		char *const argv[] = {start.argv0, KEYS_AFTER_EXEC_ARG, arg, NULL};
		execv(start.argv0, argv);
		/* Reached only when execv fails. Status 3 keeps that apart from 2, the keyrings not being
		   set up, and from 1, a wrong answer after the exec. */
		_exit(3);
	}
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

UTEST_CASES(keys) = {
	{"keys_user_key", case_keys_user_key, 0},
	{"keys_bad_input", case_keys_bad_input, 0},
	{"keys_keyrings", case_keys_keyrings, 0},
	{"keys_quota", case_keys_quota, 0},
	{"keys_request_without_program", case_keys_request_without_program, 0},
	{"keys_request_program", case_keys_request_program, 0},
	{"keys_across_exec", case_keys_across_exec, 0},
	{"keys_ia32", case_keys_ia32, 0},
};
