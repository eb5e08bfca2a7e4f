// The root device as the command line names it: a number, or a disk and
// partition by name.
#include <quarn/ctype.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include "do_mounts.h"

// Major bits 8-19, minor bits 0-7 and 20-31, as device nodes store them.
static u32 decode_dev(u32 encoded)
{
	return MKDEV((encoded & 0xfff00) >> 8, (encoded & 0xff) | ((encoded >> 12) & 0xfff00));
}

// A disk name, then its partition from trailing digits ("sda1", "mmcblk0p1").
static u32 disk_device(const char *text)
{
	char name[32];
	if (strlen(text) >= sizeof(name))
		return 0;
	strcpy(name, text);
	for (char *p = name; *p; p++)
		if (*p == '/')
			*p = '!';
	if (u32 dev = disk_lookup_by_name(name, 0))
		return decode_dev(dev);
	char *digits = name + strlen(name);
	while (digits > name && isdigit(digits[-1]))
		digits--;
	if (digits == name || !*digits || *digits == '0')
		return 0;
	int part = (int)simple_strtoul(digits, nullptr, 10);
	*digits = 0;
	if (u32 dev = disk_lookup_by_name(name, part))
		return decode_dev(dev);
	size_t len = strlen(name);
	if (len < 2 || name[len - 1] != 'p' || !isdigit(name[len - 2]))
		return 0;
	name[len - 1] = 0;
	u32 dev = disk_lookup_by_name(name, part);
	return dev ? decode_dev(dev) : 0;
}

extern "C" u32 device_from_text(const char *text)
{
	if (strncmp(text, "/dev/", 5) != 0) {
		char *end;
		unsigned long major = simple_strtoul(text, &end, 10);
		if (end != text && *end == ':') {
			const char *minor_text = end + 1;
			unsigned long minor = simple_strtoul(minor_text, &end, 10);
			if (end == minor_text || *end || major > 0xfff || minor > 0xfffff)
				return 0;
			return MKDEV(major, minor);
		}
		unsigned long encoded = simple_strtoul(text, &end, 16);
		if (end == text || *end || encoded > 0xffffffffUL)
			return 0;
		return decode_dev((u32)encoded);
	}
	const char *name = text + 5;
	if (strcmp(name, "nfs") == 0)
		return MKDEV(0, 255);
	if (strcmp(name, "ram") == 0)
		return MKDEV(1, 0);
	return disk_device(name);
}
