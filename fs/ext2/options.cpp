// The mount-option language of ext2, its listing for the mount table, and
// the largest file the block map can address.
#include <quarn/kernel.h>
#include <quarn/parser.h>
#include <quarn/printk.h>
#include <quarn/seq_file.h>
#include <quarn/string.h>

#include "ext2.h"

namespace {

enum {
	Opt_bsd_df, Opt_minix_df, Opt_grpid, Opt_nogrpid, Opt_resgid, Opt_resuid, Opt_sb, Opt_err_cont,
	Opt_err_panic, Opt_err_ro, Opt_nouid32, Opt_nocheck, Opt_debug, Opt_oldalloc, Opt_orlov, Opt_nobh,
	Opt_user_xattr, Opt_nouser_xattr, Opt_acl, Opt_noacl, Opt_xip, Opt_ignore, Opt_err, Opt_quota,
	Opt_usrquota, Opt_grpquota, Opt_reservation, Opt_noreservation,
};

const match_table_t tokens = {
	{Opt_bsd_df, "bsddf"},
	{Opt_minix_df, "minixdf"},
	{Opt_grpid, "grpid"},
	{Opt_grpid, "bsdgroups"},
	{Opt_nogrpid, "nogrpid"},
	{Opt_nogrpid, "sysvgroups"},
	{Opt_resgid, "resgid=%u"},
	{Opt_resuid, "resuid=%u"},
	{Opt_sb, "sb=%u"},
	{Opt_err_cont, "errors=continue"},
	{Opt_err_panic, "errors=panic"},
	{Opt_err_ro, "errors=remount-ro"},
	{Opt_nouid32, "nouid32"},
	{Opt_nocheck, "check=none"},
	{Opt_nocheck, "nocheck"},
	{Opt_debug, "debug"},
	{Opt_oldalloc, "oldalloc"},
	{Opt_orlov, "orlov"},
	{Opt_nobh, "nobh"},
	{Opt_user_xattr, "user_xattr"},
	{Opt_nouser_xattr, "nouser_xattr"},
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

void set_errors(struct ext2_mount_info *sbi, unsigned long policy)
{
	sbi->s_mount_opt &= ~(EXT2_MOUNT_ERRORS_CONT | EXT2_MOUNT_ERRORS_RO | EXT2_MOUNT_ERRORS_PANIC);
	sbi->s_mount_opt |= policy;
}

} // namespace

unsigned long ext2_get_sb_location(char **data)
{
	char *options = *data;
	if (!options || strncmp(options, "sb=", 3) != 0)
		return 1;
	char *end;
	unsigned long location = simple_strtoul(options + 3, &end, 0);
	if (*end && *end != ',') {
		// The whole string then goes to the parser, which refuses it.
		printk("EXT2-fs: Invalid sb specification: %s\n", options);
		return 1;
	}
	if (*end == ',')
		end++;
	*data = end;
	return location;
}

int ext2_parse_options(char *options, struct ext2_mount_info *sbi)
{
	if (!options)
		return 1;
	char *p;
	while ((p = strsep(&options, ",")) != nullptr) {
		if (!*p)
			continue;
		substring_t args[MAX_OPT_ARGS];
		int value;
		switch (match_token(p, tokens, args)) {
		case Opt_bsd_df:
			set_opt(sbi, EXT2_MOUNT_MINIX_DF, false);
			break;
		case Opt_minix_df:
			set_opt(sbi, EXT2_MOUNT_MINIX_DF, true);
			break;
		case Opt_grpid:
			set_opt(sbi, EXT2_MOUNT_GRPID, true);
			break;
		case Opt_nogrpid:
			set_opt(sbi, EXT2_MOUNT_GRPID, false);
			break;
		case Opt_resuid:
			if (match_int(&args[0], &value))
				return 0;
			sbi->s_resuid = (u32)value;
			break;
		case Opt_resgid:
			if (match_int(&args[0], &value))
				return 0;
			sbi->s_resgid = (u32)value;
			break;
		case Opt_sb:
			// Taken before parsing.
			break;
		case Opt_err_cont:
			set_errors(sbi, EXT2_MOUNT_ERRORS_CONT);
			break;
		case Opt_err_panic:
			set_errors(sbi, EXT2_MOUNT_ERRORS_PANIC);
			break;
		case Opt_err_ro:
			set_errors(sbi, EXT2_MOUNT_ERRORS_RO);
			break;
		case Opt_nouid32:
			set_opt(sbi, EXT2_MOUNT_NO_UID32, true);
			break;
		case Opt_nocheck:
			set_opt(sbi, EXT2_MOUNT_CHECK, false);
			break;
		case Opt_debug:
			set_opt(sbi, EXT2_MOUNT_DEBUG, true);
			break;
		case Opt_oldalloc:
			set_opt(sbi, EXT2_MOUNT_OLDALLOC, true);
			break;
		case Opt_orlov:
			set_opt(sbi, EXT2_MOUNT_OLDALLOC, false);
			break;
		case Opt_nobh:
			set_opt(sbi, EXT2_MOUNT_NOBH, true);
			break;
		case Opt_user_xattr:
			set_opt(sbi, EXT2_MOUNT_XATTR_USER, true);
			break;
		case Opt_nouser_xattr:
			set_opt(sbi, EXT2_MOUNT_XATTR_USER, false);
			break;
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
			set_opt(sbi, EXT2_MOUNT_RESERVATION, true);
			printk("reservations ON\n");
			break;
		case Opt_noreservation:
			set_opt(sbi, EXT2_MOUNT_RESERVATION, false);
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
	if (opts & EXT2_MOUNT_MINIX_DF)
		seq_puts(m, ",minixdf");
	if (opts & EXT2_MOUNT_GRPID)
		seq_puts(m, ",grpid");
	if (!(opts & EXT2_MOUNT_GRPID) && (defaults & EXT2_DEFM_BSDGROUPS))
		seq_puts(m, ",nogrpid");
	if (sbi->s_resuid || es->def_resuid)
		seq_printf(m, ",resuid=%u", sbi->s_resuid);
	if (sbi->s_resgid || es->def_resgid)
		seq_printf(m, ",resgid=%u", sbi->s_resgid);
	if ((opts & EXT2_MOUNT_ERRORS_RO) && (es->errors == EXT2_ERRORS_PANIC || es->errors == EXT2_ERRORS_CONTINUE))
		seq_puts(m, ",errors=remount-ro");
	if (opts & EXT2_MOUNT_ERRORS_CONT)
		seq_puts(m, ",errors=continue");
	if (opts & EXT2_MOUNT_ERRORS_PANIC)
		seq_puts(m, ",errors=panic");
	if (opts & EXT2_MOUNT_NO_UID32)
		seq_puts(m, ",nouid32");
	if (opts & EXT2_MOUNT_DEBUG)
		seq_puts(m, ",debug");
	if (opts & EXT2_MOUNT_OLDALLOC)
		seq_puts(m, ",oldalloc");
	if (opts & EXT2_MOUNT_XATTR_USER)
		seq_puts(m, ",user_xattr");
	if (!(opts & EXT2_MOUNT_XATTR_USER) && (defaults & EXT2_DEFM_XATTR_USER))
		seq_puts(m, ",nouser_xattr");
	if (opts & EXT2_MOUNT_NOBH)
		seq_puts(m, ",nobh");
	if (!(opts & EXT2_MOUNT_RESERVATION))
		seq_puts(m, ",noreservation");
}

loff_t ext2_max_size(int bits)
{
	const u64 a = 1ull << (bits - 2);
	u64 by_map = (12 + a + a * a + a * a * a) << bits;
	u64 by_sectors = (((u64)0xFFFFFFFF >> (bits - 9)) - (3 + 2 * a + a * a)) << bits;
	u64 res = by_map < by_sectors ? by_map : by_sectors;
	return res > (u64)0x7FFFFFFFFFFFFFFFll ? 0x7FFFFFFFFFFFFFFFll : (loff_t)res;
}
