// The mount-option language of ext3.
#include <quarn/ext3_fs.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/parser.h>
#include <quarn/printk.h>
#include <quarn/seq_file.h>
#include <quarn/string.h>

namespace {

// Turns the comma-separated option string of a mount or remount into settings in ext3_fs_info, and
// writes those settings back out as option text. ext3_parse_mount_options offers each word to the
// shared ext2-style parser first and matches what is left against its own table; journal and
// data-mode words go to helpers that hold the remount rules. Flags collect in s_mount_options,
// while a journal number, a journal device and a new block count leave through the caller's
// pointers. ext3_list_options reads the same fields and looks at the superblock's stored defaults
// to decide whether some of them need printing.
enum {
	Opt_acl, Opt_noacl, Opt_reservation, Opt_noreservation, Opt_noload, Opt_bh, Opt_commit,
	Opt_journal_update, Opt_journal_inum, Opt_journal_dev, Opt_abort, Opt_data_journal, Opt_data_ordered,
	Opt_data_writeback, Opt_offusrjquota, Opt_usrjquota, Opt_offgrpjquota, Opt_grpjquota, Opt_jqfmt_vfsold,
	Opt_jqfmt_vfsv0, Opt_grpquota, Opt_noquota, Opt_quota, Opt_usrquota, Opt_barrier, Opt_resize,
	Opt_resize_count, Opt_err,
};

// The options of ext3's own; those it reads as ext2 does are shared.
const match_table_t tokens = {
	{Opt_acl, "acl"},
	{Opt_noacl, "noacl"},
	{Opt_reservation, "reservation"},
	{Opt_noreservation, "noreservation"},
	{Opt_noload, "noload"},
	{Opt_bh, "bh"},
	{Opt_commit, "commit=%u"},
	{Opt_journal_update, "journal=update"},
	{Opt_journal_inum, "journal=%u"},
	{Opt_journal_dev, "journal_dev=%u"},
	{Opt_abort, "abort"},
	{Opt_data_journal, "data=journal"},
	{Opt_data_ordered, "data=ordered"},
	{Opt_data_writeback, "data=writeback"},
	{Opt_offusrjquota, "usrjquota="},
	{Opt_usrjquota, "usrjquota=%s"},
	{Opt_offgrpjquota, "grpjquota="},
	{Opt_grpjquota, "grpjquota=%s"},
	{Opt_jqfmt_vfsold, "jqfmt=vfsold"},
	{Opt_jqfmt_vfsv0, "jqfmt=vfsv0"},
	{Opt_grpquota, "grpquota"},
	{Opt_noquota, "noquota"},
	{Opt_quota, "quota"},
	{Opt_usrquota, "usrquota"},
	{Opt_barrier, "barrier=%u"},
	{Opt_resize_count, "resize=%u"},
	{Opt_resize, "resize"},
	{Opt_err, nullptr},
};

void set_flag(struct ext3_fs_info *sbi, unsigned long flag, bool on)
{
	if (on)
		sbi->s_mount_options |= flag;
	else
		sbi->s_mount_options &= ~flag;
}

} // namespace

unsigned long ext3_get_sb_location(char **data)
{
	return ext3_take_sb_location(data, "EXT3-fs");
}

// journal=update, journal=N and journal_dev=N, refused on remount: the
// journal to make or to use. 1, or 0 for a refusal or a bad number.
static int journal_option(struct ext3_fs_info *sbi, int token, substring_t *arg, int is_remount,
			  unsigned long *inum, unsigned long *journal_devnum)
{
	// Refuses the word even when it names the journal already in use, since nothing is compared
	// here.
	if (is_remount) {
		printk(KERN_ERR "EXT3-fs: cannot specify journal on remount\n");
		return 0;
	}
	if (token == Opt_journal_update) {
		set_flag(sbi, EXT3_MOUNT_UPDATE_JOURNAL, true);
		return 1;
	}
	int option;
	// match_int returns nonzero for a number it cannot convert. The value then passes through
	// unsigned on its way to unsigned long, so that a set top bit is not sign-extended into the
	// upper half.
	if (match_int(arg, &option))
		return 0;
	*(token == Opt_journal_inum ? inum : journal_devnum) = (unsigned long)(unsigned)option;
	return 1;
}

// data=journal, data=ordered and data=writeback: the data mode of a mount;
// a remount may only name the mode in force. 1, or 0 for a change.
static int data_mode_option(struct ext3_fs_info *sbi, int token, int is_remount)
{
	unsigned long mode = token == Opt_data_journal   ? EXT3_MOUNT_JOURNAL_DATA
			     : token == Opt_data_ordered ? EXT3_MOUNT_ORDERED_DATA
							 : EXT3_MOUNT_WRITEBACK_DATA;
	if (!is_remount) {
		// The mode bits are cleared together before one is set, so modes never combine: in
		// "data=journal,data=ordered" the later word wins.
		sbi->s_mount_options = (sbi->s_mount_options & ~EXT3_MOUNT_DATA_FLAGS) | mode;
		return 1;
	}
	// Naming the mode in force passes and changes nothing. If no mode bit is set at all, each of
	// the three words counts as a change and is refused.
	if ((sbi->s_mount_options & EXT3_MOUNT_DATA_FLAGS) != mode) {
		printk(KERN_ERR "EXT3-fs: cannot change data mode on remount\n");
		return 0;
	}
	return 1;
}

// Returns 1 when the whole string was taken, 0 at the first word refused. Settings are stored as
// the words are read, so after a 0 the ones before the refused word are still in place. strsep
// cuts the string up where it lies, so options must be writable.
int ext3_parse_mount_options(char *options, struct super_block *sb, unsigned long *inum,
			     unsigned long *journal_devnum, u32 *n_blocks_count, int is_remount)
{
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	if (!options)
		return 1;
	char *p;
	while ((p = strsep(&options, ",")) != nullptr) {
		// Doubled or trailing commas give empty words: "bh,,abort" holds two options.
		if (!*p)
			continue;
		// A negative result means the word is not a shared one and goes on to the table; 0 means
		// it was refused, and a positive result that it has been dealt with.
		if (int taken = ext3_parse_shared_option(p, &EXT3_SHARED_OPTION_BITS, &sbi->s_mount_options, &sbi->s_reserved_uid,
							 &sbi->s_reserved_gid);
		    taken >= 0) {
			if (!taken)
				return 0;
			continue;
		}
		substring_t args[MAX_OPT_ARGS];
		int option;
		// A word that fits no pattern ends at the null entry and comes back as Opt_err, which
		// lands in the default case.
		int token = match_token(p, tokens, args);
		switch (token) {
		// Logged but not refused, as are the quota words below, so a mount that names them goes
		// on.
		case Opt_acl:
		case Opt_noacl:
			printk("EXT3 (no)acl options not supported\n");
			break;
		case Opt_reservation:
			set_flag(sbi, EXT3_MOUNT_RESERVATION, true);
			break;
		case Opt_noreservation:
			set_flag(sbi, EXT3_MOUNT_RESERVATION, false);
			break;
		case Opt_noload:
			set_flag(sbi, EXT3_MOUNT_NOLOAD, true);
			break;
		case Opt_bh:
			// The flag records the negative, so asking for buffer heads clears it.
			set_flag(sbi, EXT3_MOUNT_NOBH, false);
			break;
		case Opt_commit:
			if (match_int(&args[0], &option) || option < 0)
				return 0;
			// commit=0 is stored as 5 seconds, not as no interval; commit=30 is stored as 30 * HZ
			// jiffies.
			if (option == 0)
				option = 5;
			sbi->s_commit_jiffies = (unsigned long)option * HZ;
			break;
		case Opt_journal_update:
		case Opt_journal_inum:
		case Opt_journal_dev:
			if (!journal_option(sbi, token, &args[0], is_remount, inum, journal_devnum))
				return 0;
			break;
		case Opt_abort:
			set_flag(sbi, EXT3_MOUNT_ABORT, true);
			break;
		case Opt_data_journal:
		case Opt_data_ordered:
		case Opt_data_writeback:
			if (!data_mode_option(sbi, token, is_remount))
				return 0;
			break;
		case Opt_offusrjquota:
		case Opt_usrjquota:
		case Opt_offgrpjquota:
		case Opt_grpjquota:
		case Opt_jqfmt_vfsold:
		case Opt_jqfmt_vfsv0:
			printk(KERN_ERR "EXT3-fs: journaled quota options not supported.\n");
			break;
		case Opt_grpquota:
		case Opt_quota:
		case Opt_usrquota:
			printk(KERN_ERR "EXT3-fs: quota options not supported.\n");
			break;
		case Opt_noquota:
			break;
		case Opt_barrier:
			if (match_int(&args[0], &option))
				return 0;
			set_flag(sbi, EXT3_MOUNT_BARRIER, option != 0);
			break;
		case Opt_resize_count:
			if (!is_remount) {
				printk("EXT3-fs: resize option only available for remount\n");
				return 0;
			}
			if (match_int(&args[0], &option))
				return 0;
			*n_blocks_count = (u32)option;
			break;
		case Opt_resize:
			if (!is_remount) {
				printk("EXT3-fs: resize option only available for remount\n");
				return 0;
			}
			// the count is "resize=%u": a bare word lacks its value
			[[fallthrough]];
		default:
			printk(KERN_ERR "EXT3-fs: Unrecognized mount option \"%s\" or missing value\n", p);
			return 0;
		}
	}
	// Access-control lists are not built: the flag follows the option bit.
	if (sbi->s_mount_options & EXT3_MOUNT_POSIX_ACL)
		sb->s_flags |= MS_POSIXACL;
	else
		sb->s_flags &= ~MS_POSIXACL;
	return 1;
}

int ext3_list_options(struct seq_file *m, struct super_block *sb)
{
	const struct ext3_fs_info *sbi = EXT3_SB(sb);
	const struct ext3_disk_super *es = sbi->s_es;
	const unsigned long opts = sbi->s_mount_options, defaults = ext3_le32(es->default_mount_opts);
	// Location 1 is the usual one and goes unmentioned.
	if (sbi->s_super_location != 1)
		seq_printf(m, ",sb=%lu", sbi->s_super_location);
	if (opts & EXT3_MOUNT_MINIX_DF)
		seq_puts(m, ",minixdf");
	// The "no" form appears only where the superblock's default would otherwise suggest the option
	// is on; user_xattr below follows the same pattern.
	if (opts & EXT3_MOUNT_GRPID)
		seq_puts(m, ",grpid");
	else if (defaults & EXT3_DEFM_BSDGROUPS)
		seq_puts(m, ",nogrpid");
	// A zero is printed too if the disk holds a nonzero default: with 100 on disk and resuid=0
	// mounted, the line shows ",resuid=0".
	if (sbi->s_reserved_uid || ext3_le16(es->def_resuid))
		seq_printf(m, ",resuid=%u", sbi->s_reserved_uid);
	if (sbi->s_reserved_gid || ext3_le16(es->def_resgid))
		seq_printf(m, ",resgid=%u", sbi->s_reserved_gid);
	// Shown only where the superblock itself asks for panic or continue, that is, where the mount
	// overrides it.
	if (opts & EXT3_MOUNT_ERRORS_RO) {
		unsigned behaviour = ext3_le16(es->errors);
		if (behaviour == EXT3_ERRORS_PANIC || behaviour == EXT3_ERRORS_CONTINUE)
			seq_puts(m, ",errors=remount-ro");
	}
	if (opts & EXT3_MOUNT_ERRORS_CONT)
		seq_puts(m, ",errors=continue");
	if (opts & EXT3_MOUNT_ERRORS_PANIC)
		seq_puts(m, ",errors=panic");
	if (opts & EXT3_MOUNT_NO_UID32)
		seq_puts(m, ",nouid32");
	if (opts & EXT3_MOUNT_DEBUG)
		seq_puts(m, ",debug");
	if (opts & EXT3_MOUNT_OLDALLOC)
		seq_puts(m, ",oldalloc");
	if (opts & EXT3_MOUNT_XATTR_USER)
		seq_puts(m, ",user_xattr");
	else if (defaults & EXT3_DEFM_XATTR_USER)
		seq_puts(m, ",nouser_xattr");
	if (!(opts & EXT3_MOUNT_RESERVATION))
		seq_puts(m, ",noreservation");
	// Turns jiffies back into seconds; zero means no interval was set, and nothing is printed.
	if (sbi->s_commit_jiffies)
		seq_printf(m, ",commit=%u", (unsigned)(sbi->s_commit_jiffies / HZ));
	if (opts & EXT3_MOUNT_BARRIER)
		seq_puts(m, ",barrier=1");
	if (opts & EXT3_MOUNT_NOBH)
		seq_puts(m, ",nobh");
	switch (opts & EXT3_MOUNT_DATA_FLAGS) {
	case EXT3_MOUNT_JOURNAL_DATA:
		seq_puts(m, ",data=journal");
		break;
	case EXT3_MOUNT_ORDERED_DATA:
		seq_puts(m, ",data=ordered");
		break;
	case EXT3_MOUNT_WRITEBACK_DATA:
		seq_puts(m, ",data=writeback");
		break;
	}
	return 0;
}
