// The mount options ext2 and ext3 read alike: the flags, the error policy,
// the reserved ids and the superblock location (taken before parsing).
#include <quarn/ext3_fs.h>
#include <quarn/kernel.h>
#include <quarn/parser.h>
#include <quarn/printk.h>
#include <quarn/string.h>

namespace {

enum {
	Opt_bsd_df, Opt_minix_df, Opt_grpid, Opt_nogrpid, Opt_resgid, Opt_resuid, Opt_sb, Opt_err_cont,
	Opt_err_panic, Opt_err_ro, Opt_nouid32, Opt_nocheck, Opt_debug, Opt_oldalloc, Opt_orlov, Opt_nobh,
	Opt_user_xattr, Opt_nouser_xattr, Opt_other,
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
	{Opt_other, nullptr},
};

// The flag an option word sets or clears, or 0 for a word that is not a flag.
unsigned long flag_of(int token, const struct ext3_shared_option_bits *bits, bool *on)
{
	*on = true;
	// A word with the opposite sense clears on and then shares the case of its partner: nogrpid
	// clears the flag grpid sets, and orlov clears oldalloc.
	switch (token) {
	case Opt_bsd_df:
		*on = false;
		[[fallthrough]];
	case Opt_minix_df:
		return bits->minix_df;
	case Opt_nogrpid:
		*on = false;
		[[fallthrough]];
	case Opt_grpid:
		return bits->grpid;
	case Opt_nouid32:
		return bits->no_uid32;
	case Opt_nocheck:
		*on = false;
		return bits->check;
	case Opt_debug:
		return bits->debug;
	case Opt_orlov:
		*on = false;
		[[fallthrough]];
	case Opt_oldalloc:
		return bits->oldalloc;
	case Opt_nobh:
		return bits->nobh;
	case Opt_nouser_xattr:
		*on = false;
		[[fallthrough]];
	case Opt_user_xattr:
		return bits->xattr_user;
	default:
		return 0;
	}
}

} // namespace

// Returns 1 for an option taken, 0 for a resuid or resgid whose number cannot be read, and -1 for
// a word not handled here.
int ext3_parse_shared_option(char *item, const struct ext3_shared_option_bits *bits, unsigned long *mount_opt,
			     u32 *resuid, u32 *resgid)
{
	substring_t args[MAX_OPT_ARGS];
	int token = match_token(item, tokens, args);
	bool on;
	// A caller that leaves a flag's bit at 0 does not support that word: the flag then counts as
	// absent, and the switch below answers -1 for it.
	if (unsigned long flag = flag_of(token, bits, &on)) {
		*mount_opt = on ? *mount_opt | flag : *mount_opt & ~flag;
		return 1;
	}
	// The error policies exclude one another, so all their bits are cleared before one is set, and
	// the last errors= word wins.
	const unsigned long policies = bits->errors_cont | bits->errors_ro | bits->errors_panic;
	int value;
	switch (token) {
	case Opt_resuid:
	case Opt_resgid:
		if (match_int(&args[0], &value))
			return 0;
		*(token == Opt_resuid ? resuid : resgid) = (u32)value;
		return 1;
	case Opt_sb:
		// Taken before parsing.
		return 1;
	case Opt_err_cont:
		*mount_opt = (*mount_opt & ~policies) | bits->errors_cont;
		return 1;
	case Opt_err_panic:
		*mount_opt = (*mount_opt & ~policies) | bits->errors_panic;
		return 1;
	case Opt_err_ro:
		*mount_opt = (*mount_opt & ~policies) | bits->errors_ro;
		return 1;
	default:
		return -1;
	}
}

// Only an sb= at the very start of the string is recognised. "sb=8193,ro" returns 8193 and leaves
// *data at "ro". Otherwise the result is 1 and *data stays where it was.
unsigned long ext3_take_sb_location(char **data, const char *fs)
{
	char *options = *data;
	if (!options || strncmp(options, "sb=", 3) != 0)
		return 1;
	char *end;
	// Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0.
	unsigned long location = simple_strtoul(options + 3, &end, 0);
	if (*end && *end != ',') {
		// The whole string then goes to the parser, which refuses it.
		printk("%s: Invalid sb specification: %s\n", fs, options);
		return 1;
	}
	if (*end == ',')
		end++;
	*data = end;
	return location;
}

// Translates the defaults stored on disk into the caller's own flag values, which is why the bits
// are passed in.
unsigned long ext3_shared_default_options(const struct ext3_disk_super *es,
					  const struct ext3_shared_option_bits *bits)
{
	u32 def = es->default_mount_opts;
	unsigned long o = 0;
	if (def & EXT3_DEFM_DEBUG)
		o |= bits->debug;
	if (def & EXT3_DEFM_BSDGROUPS)
		o |= bits->grpid;
	if (def & EXT3_DEFM_UID16)
		o |= bits->no_uid32;
	if (def & EXT3_DEFM_XATTR_USER)
		o |= bits->xattr_user;
	// Exactly one policy is chosen, and a value that is neither panic nor continue falls back to
	// read-only.
	switch (es->errors) {
	case EXT3_ERRORS_PANIC:
		return o | bits->errors_panic;
	case EXT3_ERRORS_CONTINUE:
		return o | bits->errors_cont;
	default:
		return o | bits->errors_ro;
	}
}
