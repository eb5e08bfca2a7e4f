// /proc/testflash/N: the device's state and counts when read; fault keys
// (as in the boot option) or "remove" when written.
#include "testflash.h"
#include <asm/page.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

namespace {

// Gives each test device a proc entry, named by its id, in one shared directory. A read formats
// the state and counters under tf->lock and hands back the window asked for. A write is split into
// words, each of which either unregisters the device or goes to testflash_set_fault, which changes
// the fault settings under the same lock. The first testflash_proc_add creates the directory, and
// testflash_proc_done drops it after the entries are gone.
struct proc_dir_entry *testflash_dir;

const char *type_name(const struct testflash *tf)
{
	switch (tf->mtd.type) {
	case MTD_TYPE_NAND:
		return "nand";
	case TESTFLASH_TYPE_DATAFLASH:
		return "dataflash";
	case TESTFLASH_TYPE_UBI:
		return "ubi";
	}
	return tf->paged ? "ecc" : "nor";
}

// scnprintf returns what it really stored, without the terminator, so room - len stays at least 1
// and a long list is cut short instead of running past the page.
int show_counts(char *page, int room, const char *label, const u32 *counts, u32 n)
{
	int len = scnprintf(page, room, "%s", label);
	for (u32 i = 0; i < n; i++)
		len += scnprintf(page + len, room - len, " %u", counts[i]);
	return len + scnprintf(page + len, room - len, "\n");
}

int show(struct testflash *tf, char *page, int room)
{
	spin_guard g(tf->lock);
	int len = scnprintf(page, room, "type %s size %#x erase %#x write %#x oob %u\ndead %d\nbad", type_name(tf),
			    tf->mtd.size, tf->mtd.erasesize, tf->mtd.writesize, tf->mtd.oobsize, tf->dead);
	for (u32 b = 0; b < tf->nblocks; b++)
		if (tf->bad[b])
			len += scnprintf(page + len, room - len, " %u", b);
	len += scnprintf(page + len, room - len, "\n");
	len += show_counts(page + len, room - len, "erases", tf->erase_count, tf->nblocks);
	len += show_counts(page + len, room - len, "programs", tf->program_count, tf->nblocks);
	return len + scnprintf(page + len, room - len, "corrected %u failed %u\n", tf->mtd.corrected, tf->mtd.failed);
}

int testflash_read(char *page, char **start, loff_t off, int count, int *eof, void *data)
{
	// The whole text each time: the window starts at off.
	int len = show(static_cast<struct testflash *>(data), page, (int)PAGE_SIZE);
	// With 300 bytes of text, off 256 and count 128, the end is reached and 44 bytes are returned;
	// an off past the text makes n negative and returns 0.
	if (len <= off + count)
		*eof = 1;
	*start = page + off;
	long n = (long)len - (long)off;
	return n < 0 ? 0 : (int)min_t(long, n, count);
}

int remove_device(struct testflash *tf)
{
	if (tf->partitioned)
		return del_mtd_partitions(&tf->mtd);
	return del_mtd_device(&tf->mtd);
}

int testflash_write(struct file *, const char *buffer, unsigned long count, void *data)
{
	struct testflash *tf = static_cast<struct testflash *>(data);
	char text[128];
	// Leaves a byte for the terminator, so at most 127 bytes are taken.
	if (count >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, buffer, count))
		return -EFAULT;
	text[count] = 0;
	char *rest = text, *item;
	// Items take effect one by one: when one fails, those before it stay applied. Adjacent
	// separators and a final newline give empty items, which are skipped.
	while ((item = strsep(&rest, " ,\n"))) {
		if (!*item)
			continue;
		int err = !strcmp(item, "remove") ? remove_device(tf) : testflash_set_fault(tf, item);
		if (err)
			return err;
	}
	return (int)count;
}

// Base 0 also takes hex and octal. *p moves past a colon, or becomes null when no further number
// follows.
long number(char **p)
{
	char *end;
	long v = simple_strtol(*p, &end, 0);
	*p = *end == ':' ? end + 1 : nullptr;
	return v;
}

} // namespace

// cut=BYTE (of the store: past the data, the spare bytes) ecut=BLOCK fail_write=BYTE[:TIMES] fail_erase=BLOCK[:TIMES[:ERRNO]]
// ecc=BYTE:-117|-74 bad=BLOCK; a value of -1 takes the fault back.
extern "C" int testflash_set_fault(struct testflash *tf, char *item)
{
	char *val = strchr(item, '=');
	if (!val)
		return -EINVAL;
	*val++ = 0;
	long v = number(&val);
	// "fail_erase=5:2:-5" gives v 5, times 2, extra -5; "fail_write=4096" alone fails once.
	long times = val ? number(&val) : 1;
	long extra = val ? number(&val) : 0;
	struct testflash_faults &f = tf->faults;
	spin_guard g(tf->lock);
	if (!strcmp(item, "cut"))
		f.cut = v;
	else if (!strcmp(item, "ecut"))
		f.ecut = v;
	else if (!strcmp(item, "fail_write")) {
		f.fail_write = v;
		f.fail_write_times = (int)times;
	} else if (!strcmp(item, "fail_erase")) {
		f.fail_erase = v;
		f.fail_erase_times = (int)times;
		// Zero when left out, which means no immediate refusal.
		f.fail_erase_errno = (int)extra;
	} else if (!strcmp(item, "ecc") && (times == -EUCLEAN || times == -EBADMSG)) {
		f.ecc = v;
		f.ecc_errno = (int)times;
	} else if (!strcmp(item, "bad") && v >= 0 && (unsigned long)v < tf->nblocks)
		testflash_mark_bad(tf, (u32)v);
	else
		return -EINVAL;
	return 0;
}

extern "C" void testflash_proc_add(struct testflash *tf)
{
	if (!testflash_dir)
		testflash_dir = proc_mkdir("testflash", nullptr);
	if (!testflash_dir)
		return;
	// Holds any int: eleven characters at most, and the terminator.
	char name[12];
	snprintf(name, sizeof(name), "%d", tf->id);
	tf->proc = create_proc_entry(name, 0600, testflash_dir);
	if (!tf->proc)
		return;
	tf->proc->data = tf;
	tf->proc->read_callback = testflash_read;
	tf->proc->write_callback = testflash_write;
}

extern "C" void testflash_proc_remove(struct testflash *tf)
{
	if (!tf->proc)
		return;
	char name[12];
	// Rebuilt from the id, which must be unchanged since testflash_proc_add.
	snprintf(name, sizeof(name), "%d", tf->id);
	remove_proc_entry(name, testflash_dir);
	tf->proc = nullptr;
}

extern "C" void testflash_proc_done(void)
{
	if (testflash_dir)
		remove_proc_entry("testflash", nullptr);
	testflash_dir = nullptr;
}
