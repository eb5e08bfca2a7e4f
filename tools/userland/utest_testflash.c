/* The test flash seen from programs: /proc/testflash/N's state and fault
 * keys, a mounted device refusing removal, and testflash.ko over the MTD
 * core's exports. */
#include "utest_util.h"

#define TF0 "/proc/testflash/0"

static int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

static int file_has(const char *path, const char *want)
{
	static char text[4096];
	int n = read_small(path, text, sizeof(text));
	if (n < 0 || !strstr(text, want)) {
		say("utest: %s has no \"%s\" in: %s\n", path, want, n < 0 ? "(unreadable)" : text);
		return 0;
	}
	return 1;
}

/* Booted with testflash=size=0x100000,erase=0x10000. */
static void case_testflash_proc(void)
{
	mount_proc();
	CHECK(file_has(TF0, "type nor size 0x100000 erase 0x10000 write 0x1 oob 0\ndead 0\nbad\n"));
	CHECK(file_has(TF0, "erases 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"));
	/* Read in small pieces, the text is the same. */
	static char whole[4096], pieces[4096];
	long n = read_in_pieces(TF0, whole, sizeof(whole), sizeof(whole));
	CHECK(n > 100 && read_in_pieces(TF0, pieces, sizeof(pieces), 7) == n && memcmp(whole, pieces, n) == 0);
	CHECK(write_text(TF0, "bad=3 ecc=0x20:-117\n") == 0);
	CHECK(file_has(TF0, "\nbad 3\n"));
	const char *refused[] = {"bogus=1", "bad=16", "ecc=0x20:-5", "cut"};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		CHECK(write_text(TF0, refused[i]) == -EINVAL);
	mkdir("/tf", 0755);
	CHECK(mount("mtd0", "/tf", "jffs2", MS_RDONLY, NULL) == 0);
	CHECK(write_text(TF0, "remove") == -EBUSY);
	CHECK(file_has("/proc/mtd", "mtd0: 00100000 00010000 \"testflash\"\n"));
	CHECK(umount("/tf") == 0);
	CHECK(write_text(TF0, "remove") == 0);
	static char text[512];
	CHECK(read_small("/proc/mtd", text, sizeof(text)) >= 0);
	CHECK(strcmp(text, "dev:    size   erasesize  name\n") == 0);
}

static int module_load(const char *params)
{
	struct utsname u;
	char path[128];
	static char image[1 << 20];
	CHECK(uname(&u) == 0);
	snprintf(path, sizeof(path), "/lib/modules/%s/testflash.ko", u.release);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = read(fd, image, sizeof(image));
	close(fd);
	CHECK(len > 0 && len < (ssize_t)sizeof(image));
	return (int)syscall(SYS_init_module, image, (unsigned long)len, params);
}

/* Booted without testflash=: the module brings its own devices. */
static void case_testflash_module(void)
{
	mount_proc();
	CHECK(module_load("devices=size=0x20000,erase=0x8000;type=nand,size=0x100000,erase=0x20000") == 0);
	CHECK(file_has("/proc/mtd", "mtd0: 00020000 00008000 \"testflash\"\nmtd1: 00100000 00020000 \"testflash\"\n"));
	CHECK(file_has("/proc/testflash/1", "type nand size 0x100000 erase 0x20000 write 0x800 oob 64\n"));
	CHECK(syscall(SYS_delete_module, "testflash", O_NONBLOCK) == 0);
	static char text[512];
	CHECK(read_small("/proc/mtd", text, sizeof(text)) >= 0);
	CHECK(strcmp(text, "dev:    size   erasesize  name\n") == 0);
	CHECK(access("/proc/testflash", F_OK) != 0);
}

static void show_testflash(void)
{
	static char text[4096];
	CHECK(read_small(TF0, text, sizeof(text)) > 0);
	for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n"))
		say("testflash0: %s\n", line);
}

/* The first of two boots on a saved store: a block marked bad. */
static void case_testflash_store_mark(void)
{
	mount_proc();
	CHECK(write_text(TF0, "bad=3") == 0);
	show_testflash();
	sleep(10); /* the host saves the store before the machine stops */
}

/* The second: what the store brought back. */
static void case_testflash_store_show(void)
{
	mount_proc();
	show_testflash();
}

UTEST_CASES(testflash) = {
	{"testflash_proc", case_testflash_proc, 1},
	{"testflash_module", case_testflash_module, 1},
	{"testflash_store_mark", case_testflash_store_mark, 1},
	{"testflash_store_show", case_testflash_store_show, 1},
};
