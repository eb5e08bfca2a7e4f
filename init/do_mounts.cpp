// The root filesystem when the built-in archive has no first program.
// Without block devices no root device can be found: every route ends in
// the root panic, after saying which filesystem types were tried.
#include <quarn/compiler.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include "do_mounts.h"

u32 root_dev;

extern "C" const char *__bdevname(u32 dev, char *buffer)
{
	scnprintf(buffer, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
	return buffer;
}

// The filesystem list's lines are "nodev\tname\n" or "\tname\n"; only the
// second kind can mount a device.
static void __init print_device_fs_types(void)
{
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page) {
		printk(" (the filesystem list is out of memory)");
		return;
	}
	filesystem_list_format(page);
	for (char *line = page; *line;) {
		char *end = strchr(line, '\n');
		if (!end)
			break;
		*end = 0;
		if (line[0] == '\t')
			printk(" %s", line + 1);
		line = end + 1;
	}
	free_page((unsigned long)page);
}

static void __init __noreturn mount_root_from_list(void)
{
	char name[BDEVNAME_SIZE];
	printk("List of all partitions:\n");
	printk("No filesystem could mount root, tried: ");
	print_device_fs_types();
	printk("\n");
	panic("VFS: Unable to mount root fs on %s", __bdevname(root_dev, name));
}

void __init prepare_root(void)
{
	mount_root_from_list();
}
