// The mount-option language of ext2, its listing for the mount table, and
// the largest file the block map can address.
#include <quarn/kernel.h>
#include <quarn/parser.h>
#include <quarn/printk.h>
#include <quarn/seq_file.h>
#include <quarn/string.h>

#include "ext2.h"

namespace {

// The null pattern that ends tokens yields Opt_err, which sends an unknown word to the default
// case of the parser.
enum {
	Opt_acl, Opt_noacl, Opt_xip, Opt_ignore, Opt_err, Opt_quota, Opt_usrquota, Opt_grpquota, Opt_reservation,
	Opt_noreservation,
};

// The options of ext2's own; the rest it reads as ext3 does.
const match_table_t tokens = {
	{Opt_acl, "acl"},
	{Opt_noacl, "noacl"},
	{Opt_xip, "xip"},
	{Opt_grpquota, "grpquota"},
	{Opt_ignore, "noquota"},
	{Opt_quota, "quota"},
	{Opt_usrquota, "usrquota"},
	{Opt_reservation, "reservation"},
	{Opt_noreservation, "noreservation"},
	{Opt_err, nullptr},
};

void set_opt(struct ext2_mount_info *sbi, unsigned long bit, bool on)
{
	if (on)
		sbi->s_mount_opt |= bit;
	else
		sbi->s_mount_opt &= ~bit;
}

} // namespace

unsigned long ext2_get_sb_location(char **data)
{
	return ext3_take_sb_location(data, "EXT2-fs");
}

// Returns 1 on success and 0 at the first option refused. Nothing is rolled back: options before
// the refused one have already changed sbi, which is why ext2_remount saves the old values.
int ext2_parse_options(char *options, struct ext2_mount_info *sbi)
{
	if (!options)
		return 1;
	char *p;
	while ((p = strsep(&options, ",")) != nullptr) {
		if (!*p)
			continue;
		// A negative result means the word is not a shared option and goes to the table below; 0
		// ends the parsing as a failure.
		if (int taken = ext3_parse_shared_option(p, &EXT2_SHARED_OPTION_BITS, &sbi->s_mount_opt, &sbi->s_resuid,
							 &sbi->s_resgid);
		    taken >= 0) {
			if (!taken)
				return 0;
			continue;
		}
		substring_t args[MAX_OPT_ARGS];
		switch (match_token(p, tokens, args)) {
		// Accepted with a message but without effect, like the quota options below, so the mount
		// goes on.
		case Opt_acl:
		case Opt_noacl:
			printk("EXT2 (no)acl options not supported\n");
			break;
		case Opt_xip:
			printk("EXT2 xip option not supported\n");
			break;
		case Opt_ignore:
			break;
		case Opt_quota:
		case Opt_usrquota:
		case Opt_grpquota:
			printk(KERN_ERR "EXT2-fs: quota operations not supported.\n");
			break;
		case Opt_reservation:
			set_opt(sbi, opt_reservation, true);
			printk("reservations ON\n");
			break;
		case Opt_noreservation:
			set_opt(sbi, opt_reservation, false);
			printk("reservations OFF\n");
			break;
		default:
			return 0;
		}
	}
	return 1;
}

void ext2_list_options(struct seq_file *m, const struct ext2_mount_info *sbi)
{
	const struct ext3_disk_super *es = sbi->s_es;
	const unsigned long opts = sbi->s_mount_opt, defaults = es->default_mount_opts;
	if (sbi->s_sb_block != 1)
		seq_printf(m, ",sb=%lu", sbi->s_sb_block);
	if (opts & opt_minix_df)
		seq_puts(m, ",minixdf");
	if (opts & opt_grpid)
		seq_puts(m, ",grpid");
	// A "no" form is listed only where the superblock's defaults turn the option on and this mount
	// has it off.
	if (!(opts & opt_grpid) && (defaults & EXT2_DEFM_BSDGROUPS))
		seq_puts(m, ",nogrpid");
	// A zero is listed too if the superblock's own value is not zero, since leaving it out would
	// suggest that value.
	if (sbi->s_resuid || es->def_resuid)
		seq_printf(m, ",resuid=%u", sbi->s_resuid);
	if (sbi->s_resgid || es->def_resgid)
		seq_printf(m, ",resgid=%u", sbi->s_resgid);
	if ((opts & opt_errors_ro) && (es->errors == EXT2_ERRORS_PANIC || es->errors == EXT2_ERRORS_CONTINUE))
		seq_puts(m, ",errors=remount-ro");
	if (opts & opt_errors_cont)
		seq_puts(m, ",errors=continue");
	if (opts & opt_errors_panic)
		seq_puts(m, ",errors=panic");
	if (opts & opt_no_uid32)
		seq_puts(m, ",nouid32");
	if (opts & opt_debug)
		seq_puts(m, ",debug");
	if (opts & opt_oldalloc)
		seq_puts(m, ",oldalloc");
	if (opts & opt_xattr_user)
		seq_puts(m, ",user_xattr");
	if (!(opts & opt_xattr_user) && (defaults & EXT2_DEFM_XATTR_USER))
		seq_puts(m, ",nouser_xattr");
	if (opts & opt_nobh)
		seq_puts(m, ",nobh");
	if (!(opts & opt_reservation))
		seq_puts(m, ",noreservation");
}

// Takes the log2 of the block size and returns the smaller of two limits in bytes.
loff_t ext2_max_size(int bits)
{
	const u64 a = 1ull << (bits - 2);
	// Twelve direct blocks plus one, two and three levels of indirection, with a block numbers per
	// block. For bits = 10, a is 256 and the map reaches 16843020 blocks, about 16 GiB.
	u64 by_map = (12 + a + a * a + a * a * a) << bits;
	// A 32-bit count of 512-byte sectors, less the 3 + 2a + a*a indirect blocks a full map needs.
	// For bits = 12 this gives just under 2 TiB, below the map's 4 TiB, so it decides.
	u64 by_sectors = (((u64)0xFFFFFFFF >> (bits - 9)) - (3 + 2 * a + a * a)) << bits;
	u64 res = by_map < by_sectors ? by_map : by_sectors;
	return res > (u64)0x7FFFFFFFFFFFFFFFll ? 0x7FFFFFFFFFFFFFFFll : (loff_t)res;
}
