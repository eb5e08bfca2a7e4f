// The device-information list: built-in prefix rows, exact rows added by
// text, and the flags a unit's INQUIRY strings find.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/proc_fs.h>
#include <quarn/scsi.h>
#include <quarn/string.h>
#include <string>
#include "host_shims.h"
#include "../scsi_devinfo.h"

extern "C" int scsi_init_devinfo(void);
extern "C" void scsi_exit_devinfo(void);

static struct proc_dir_entry fake_entry;
struct proc_dir_entry *proc_scsi = &fake_entry;
extern "C" struct proc_dir_entry *proc_create_data(const char *, unsigned int, struct proc_dir_entry *,
						   const struct file_operations *, void *)
{
	return &fake_entry;
}
extern "C" void remove_proc_entry(const char *, struct proc_dir_entry *) {}
extern "C" int single_open(struct file *, int (*)(struct seq_file *, void *), void *) { return -ENOSYS; }
extern "C" int capable(int) { return 1; }
extern "C" s64 seq_lseek(struct file *, s64, int) { return -ENOSYS; }
extern "C" ssize_t seq_read(struct file *, char *, size_t, s64 *) { return -ENOSYS; }
extern "C" int single_release(struct inode *, struct file *) { return 0; }
static char page[4096];
extern "C" unsigned long __get_free_pages(gfp_t, unsigned int) { return (unsigned long)page; }
extern "C" void free_pages(unsigned long, unsigned int) {}

namespace {

// INQUIRY fields as a unit reports them: space padded.
struct inq {
	char vendor[9], model[17];
	static void pad(char *to, size_t n, const char *from)
	{
		size_t len = strlen(from);
		memset(to, ' ', n);
		memcpy(to, from, len < n ? len : n);
		to[n] = 0;
	}
	inq(const char *v, const char *m)
	{
		pad(vendor, 8, v);
		pad(model, 16, m);
	}
};

unsigned lookup(const char *v, const char *m)
{
	inq i(v, m);
	return scsi_devinfo_lookup(nullptr, i.vendor, i.model);
}

struct devinfo : ::testing::Test {
	void SetUp() override { ASSERT_EQ(scsi_init_devinfo(), 0); }
	void TearDown() override { scsi_exit_devinfo(); }
};

TEST_F(devinfo, built_in_rows_match_by_prefix_in_order)
{
	struct row {
		const char *vendor, *model;
		unsigned flags;
	} rows[] = {
		{"TEXEL", "CD-ROM", BLIST_NOLUN}, // row 46 comes before row 159
		{"ANYONE", "Scanner 3000", BLIST_NOLUN},
		{"Promise", "whatever", BLIST_SPARSELUN},
		{"IBM", "2105-800", BLIST_RETRY_HWERROR},
		{"QUARN", "RAMHOST DISK", 0},
	};
	for (const row &r : rows)
		EXPECT_EQ(lookup(r.vendor, r.model), r.flags) << r.vendor << " " << r.model;
}

TEST_F(devinfo, added_rows_match_exactly_and_come_first)
{
	char text[] = "ACME:DISK:0x240";
	EXPECT_EQ(scsi_dev_info_list_add_str(text), 0);
	EXPECT_EQ(lookup("ACME", "DISK"), 0x240u);
	EXPECT_EQ(lookup("ACME", "DISK2"), 0u);
	char quoted[] = "\"TEXEL:CD-ROM:0x1000,FOO:BAR:7\"";
	EXPECT_EQ(scsi_dev_info_list_add_str(quoted), 0);
	EXPECT_EQ(lookup("TEXEL", "CD-ROM"), 0x1000u);
	EXPECT_EQ(lookup("FOO", "BAR"), 7u);
}

TEST_F(devinfo, a_row_without_flags_is_refused_and_adds_nothing)
{
	host_log.clear();
	char text[] = "ACME:DISK";
	EXPECT_EQ(scsi_dev_info_list_add_str(text), -EINVAL);
	EXPECT_NE(host_log.find("bad dev info string 'ACME' 'DISK' ''"), std::string::npos) << host_log;
	EXPECT_EQ(lookup("ACME", "DISK"), 0u);
}

TEST(devinfo_match, compatible_rows_skip_leading_spaces)
{
	EXPECT_TRUE(scsi_devinfo_match("SONY", "TSL", 1, "  SONY  ", "TSL-11          "));
	EXPECT_FALSE(scsi_devinfo_match("SONY", "TSL", 1, "SONX    ", "TSL             "));
	EXPECT_TRUE(scsi_devinfo_match("ACME    ", "DISK            ", 0, "ACME    ", "DISK            "));
	EXPECT_FALSE(scsi_devinfo_match("ACME    ", "DISK            ", 0, " ACME   ", "DISK            "));
}

} // namespace
