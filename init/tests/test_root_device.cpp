// The root device named on the command line, as device_from_text reads it,
// over a fixture of disks.
#include <gtest/gtest.h>
#include <quarn/fs.h>
#include <quarn/string.h>
#include "../do_mounts.h"

namespace {

struct fake_disk {
	const char *name;
	int partition;
	u32 encoded;
} const fake_disks[] = {
    {"sda", 0, 0x800}, {"sda", 1, 0x801}, {"cciss!c0d0", 2, 0x6802}, {"mmcblk0", 1, 0xb301},
};

} // namespace

// The number parser's file links symbol printing, which these tests never use.
extern "C" int sprint_symbol(char *buffer, unsigned long address)
{
	buffer[0] = '\0';
	return 0;
}

extern "C" u32 disk_lookup_by_name(const char *name, int partition)
{
	for (const auto &d : fake_disks)
		if (!strcmp(d.name, name) && d.partition == partition)
			return d.encoded;
	return 0;
}

TEST(root_device, texts_give_device_numbers)
{
	const struct {
		const char *text;
		u32 dev;
	} cases[] = {
	    {"8:1", MKDEV(8, 1)},
	    {"801", MKDEV(8, 1)}, // encoded, in hexadecimal
	    {"0xfe00", MKDEV(0xfe, 0)},
	    {"12300401", MKDEV(4, 0x12301)}, // minor bits 8 and up come from bits 20-31
	    {"4095:1048575", MKDEV(4095, 1048575)},
	    {"4096:0", 0},
	    {"8:1048576", 0},
	    {"8:", 0},
	    {"8:1x", 0},
	    {"80g", 0},
	    {"", 0},
	    {"/dev/nfs", MKDEV(0, 255)},
	    {"/dev/ram", MKDEV(1, 0)},
	    {"/dev/sda", MKDEV(8, 0)},
	    {"/dev/sda1", MKDEV(8, 1)},
	    {"/dev/sda2", 0},
	    {"/dev/sda01", 0}, // a partition number never starts with 0
	    {"/dev/cciss/c0d0p2", MKDEV(0x68, 2)},
	    {"/dev/mmcblk0p1", MKDEV(0xb3, 1)},
	    {"/dev/hda1", 0},
	    {"/dev/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0}, // past 31 characters
	};
	for (const auto &c : cases)
		EXPECT_EQ(device_from_text(c.text), c.dev) << c.text;
}
