// The start-up check of the boot loader's RAM disk against the lowest
// frame the kernel hands out.
#include <gtest/gtest.h>
#include <quarn/bootmem.h>
#include <quarn/initrd.h>
#include <asm/page.h>
#include <asm/setup.h>
#include "host_shims.h"
#include "../start_steps.h"

extern "C" {
// Defines the disk's bounds and the boot memory record itself, so that a table of cases can set
// them, run check_initrd, and see whether both bounds survived and which log line, if any, came
// out.
unsigned long initrd_area_start, initrd_area_end;
struct bootmem_region bootmem_node_data[1];
}

TEST(initrd_check, disk_below_the_usable_frames_is_forgotten)
{
	const struct {
		const char *name;
		unsigned long phys; // 0: no disk
		unsigned long lowest_pfn;
		int waived;
		bool kept;
		const char *line;
	} cases[] = {
		{"no disk", 0, 0x100, 0, false, nullptr},
		{"above the lowest frame", 0x200000, 0x100, 0, true, nullptr},
		{"at the lowest frame", 0x100000, 0x100, 0, true, nullptr},
		{"below it", 0x80000, 0x100, 0, false, "<2>initrd overwritten (0x00000080 < 0x00000100) - disabling it.\n"},
		{"below it, check waived", 0x80000, 0x100, 1, true, nullptr},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		host_log.clear();
		// The bounds are virtual addresses but the limit is a frame number: 0x80000 is frame 0x80,
		// under the lowest frame 0x100, so both bounds must end up zero.
		initrd_area_start = k.phys ? (unsigned long)__va(k.phys) : 0;
		initrd_area_end = k.phys ? initrd_area_start + 0x10000 : 0;
		bootmem_node_data[0].start_pfn = k.lowest_pfn;
		initrd_below_start_ok = k.waived;
		check_initrd();
		EXPECT_EQ(initrd_area_start != 0, k.kept);
		EXPECT_EQ(initrd_area_end != 0, k.kept);
		EXPECT_EQ(host_log, k.line ? k.line : "");
	}
	// The waiver is shared state, so it goes back to 0 for later tests.
	initrd_below_start_ok = 0;
}
