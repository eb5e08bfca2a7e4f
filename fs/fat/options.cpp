// The mount options of both FAT types: the common table, then the front
// end's (msdos or vfat).
#include <quarn/errno.h>
#include <quarn/fat_fs.h>
#include <quarn/kernel.h>
#include <quarn/kstrdup.h>
#include <quarn/parser.h>
#include <quarn/printk.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Turns a comma-separated mount option string into a fat_mount_settings and prints such settings
// back in the same syntax. fat_default_options has to run first; fat_parse_options then overwrites
// the defaults one option at a time, trying the common table before the front end's own, and
// fat_free_options releases what parsing allocated. The iocharset field holds either this array,
// recognised by its address, or a heap string. An explicit iocharset=ascii is therefore a heap
// copy like any other name and gets freed.
const char fat_default_iocharset[] = "ascii";

namespace {

// One set of tokens serves all three tables. Opt_err ends each table and is what match_token
// returns when no pattern fits.
enum {
	Opt_check_n, Opt_check_r, Opt_check_s, Opt_uid, Opt_gid, Opt_umask, Opt_dmask, Opt_fmask, Opt_allow_utime,
	Opt_codepage, Opt_usefree, Opt_nocase, Opt_quiet, Opt_showexec, Opt_debug, Opt_immutable, Opt_dots,
	Opt_nodots, Opt_charset, Opt_shortname_lower, Opt_shortname_win95, Opt_shortname_winnt,
	Opt_shortname_mixed, Opt_utf8_no, Opt_utf8_yes, Opt_uni_xl_no, Opt_uni_xl_yes, Opt_nonumtail_no,
	Opt_nonumtail_yes, Opt_obsolete, Opt_flush, Opt_tz_utc, Opt_err,
};

const match_table_t fat_tokens = {
	{Opt_check_r, "check=relaxed"}, {Opt_check_s, "check=strict"}, {Opt_check_n, "check=normal"},
	{Opt_check_r, "check=r"}, {Opt_check_s, "check=s"}, {Opt_check_n, "check=n"},
	{Opt_uid, "uid=%u"}, {Opt_gid, "gid=%u"}, {Opt_umask, "umask=%o"}, {Opt_dmask, "dmask=%o"},
	{Opt_fmask, "fmask=%o"}, {Opt_allow_utime, "allow_utime=%o"}, {Opt_codepage, "codepage=%u"},
	{Opt_usefree, "usefree"}, {Opt_nocase, "nocase"}, {Opt_quiet, "quiet"}, {Opt_showexec, "showexec"},
	{Opt_debug, "debug"}, {Opt_immutable, "sys_immutable"}, {Opt_flush, "flush"}, {Opt_tz_utc, "tz=UTC"},
	{Opt_obsolete, "conv=binary"}, {Opt_obsolete, "conv=text"}, {Opt_obsolete, "conv=auto"},
	{Opt_obsolete, "conv=b"}, {Opt_obsolete, "conv=t"}, {Opt_obsolete, "conv=a"}, {Opt_obsolete, "fat=%u"},
	{Opt_obsolete, "blocksize=%u"}, {Opt_obsolete, "cvf_format=%20s"}, {Opt_obsolete, "cvf_options=%100s"},
	{Opt_obsolete, "posix"}, {Opt_err, nullptr},
};

const match_table_t msdos_tokens = {
	{Opt_nodots, "nodots"}, {Opt_nodots, "dotsOK=no"}, {Opt_dots, "dots"}, {Opt_dots, "dotsOK=yes"},
	{Opt_err, nullptr},
};

const match_table_t vfat_tokens = {
	{Opt_charset, "iocharset=%s"}, {Opt_shortname_lower, "shortname=lower"},
	{Opt_shortname_win95, "shortname=win95"}, {Opt_shortname_winnt, "shortname=winnt"},
	{Opt_shortname_mixed, "shortname=mixed"}, {Opt_utf8_no, "utf8=0"}, {Opt_utf8_no, "utf8=no"},
	{Opt_utf8_no, "utf8=false"}, {Opt_utf8_yes, "utf8=1"}, {Opt_utf8_yes, "utf8=yes"},
	{Opt_utf8_yes, "utf8=true"}, {Opt_utf8_yes, "utf8"}, {Opt_uni_xl_no, "uni_xlate=0"},
	{Opt_uni_xl_no, "uni_xlate=no"}, {Opt_uni_xl_no, "uni_xlate=false"}, {Opt_uni_xl_yes, "uni_xlate=1"},
	{Opt_uni_xl_yes, "uni_xlate=yes"}, {Opt_uni_xl_yes, "uni_xlate=true"}, {Opt_uni_xl_yes, "uni_xlate"},
	{Opt_nonumtail_no, "nonumtail=0"}, {Opt_nonumtail_no, "nonumtail=no"}, {Opt_nonumtail_no, "nonumtail=false"},
	{Opt_nonumtail_yes, "nonumtail=1"}, {Opt_nonumtail_yes, "nonumtail=yes"},
	{Opt_nonumtail_yes, "nonumtail=true"}, {Opt_nonumtail_yes, "nonumtail"}, {Opt_err, nullptr},
};

// Numeric options: 0, or -EINVAL when the value does not convert.
int numeric_option(int token, substring_t *args, struct fat_mount_settings *opts)
{
	int v;
	// The masks are read as octal, so umask=22 gives 022, which is 18 in decimal.
	int err = token == Opt_uid || token == Opt_gid || token == Opt_codepage ? match_int(args, &v)
										  : match_octal(args, &v);
	if (err)
		return -EINVAL;
	switch (token) {
	case Opt_uid: opts->owner_uid = (u32)v; break;
	case Opt_gid: opts->owner_gid = (u32)v; break;
	// Options apply in the order given: a later dmask or fmask overrides one half of umask, while
	// a umask placed last overrides both.
	case Opt_umask: opts->file_perm_mask = opts->dir_perm_mask = (unsigned short)v; break;
	case Opt_dmask: opts->dir_perm_mask = (unsigned short)v; break;
	case Opt_fmask: opts->file_perm_mask = (unsigned short)v; break;
	case Opt_allow_utime:
		// Only the write bits of group and others are kept, so allow_utime=777 is stored as 0022.
		// The flag on the next line stops fat_parse_options from deriving a value from the
		// directory mask.
		opts->allow_utime = (unsigned short)(v & 0022);
		opts->allow_utime_given = 1;
		break;
	case Opt_codepage: opts->codepage = (unsigned short)v; break;
	}
	return 0;
}

// Reverses the shortname settings made in vfat_option; display and create bits must match one of
// the four pairs exactly. The vfat default, lower, gives an empty string, so the caller can print
// the result without a test.
const char *shortname_listing(unsigned short sn)
{
	switch (sn) {
	case VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95: return ",shortname=win95";
	case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT: return ",shortname=winnt";
	case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95: return ",shortname=mixed";
	case VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95: return "";
	}
	return ",shortname=unknown";
}

int vfat_option(int token, substring_t *args, struct fat_mount_settings *opts)
{
	switch (token) {
	case Opt_charset: {
		// The copy is made before the old string goes, so a failed allocation leaves opts with a
		// usable iocharset. When iocharset= is repeated, the earlier copy is freed and the last
		// one wins.
		char *s = match_strdup(&args[0]);
		if (!s)
			return -ENOMEM;
		if (opts->iocharset != fat_default_iocharset)
			kfree(opts->iocharset);
		opts->iocharset = s;
		return 0;
	}
	case Opt_shortname_lower: opts->shortname = VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95; return 0;
	case Opt_shortname_win95: opts->shortname = VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95; return 0;
	case Opt_shortname_winnt: opts->shortname = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT; return 0;
	case Opt_shortname_mixed: opts->shortname = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95; return 0;
	case Opt_utf8_no: opts->utf8 = 0; return 0;
	case Opt_utf8_yes: opts->utf8 = 1; return 0;
	case Opt_uni_xl_no: opts->escape_untranslatable = 0; return 0;
	case Opt_uni_xl_yes: opts->escape_untranslatable = 1; return 0;
	// The option is a negative and the field a positive: nonumtail=no sets numeric_tail,
	// nonumtail=yes clears it.
	case Opt_nonumtail_no: opts->numeric_tail = 1; return 0;
	case Opt_nonumtail_yes: opts->numeric_tail = 0; return 0;
	}
	return -EINVAL;
}

int msdos_option(int token, struct fat_mount_settings *opts)
{
	if (token == Opt_err)
		return -EINVAL;
	opts->dotsOK = token == Opt_dots;
	return 0;
}

int common_option(int token, substring_t *args, char *p, int is_vfat, int *debug,
		  struct fat_mount_settings *opts)
{
	switch (token) {
	case Opt_check_s: opts->name_strictness = 's'; return 0;
	case Opt_check_r: opts->name_strictness = 'r'; return 0;
	case Opt_check_n: opts->name_strictness = 'n'; return 0;
	case Opt_usefree: opts->usefree = 1; return 0;
	case Opt_nocase:
		// On vfat this is another spelling of shortname=win95, so of nocase and a shortname=
		// option the later one wins.
		if (is_vfat)
			opts->shortname = VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95;
		else
			opts->nocase = 1;
		return 0;
	case Opt_quiet: opts->quiet = 1; return 0;
	case Opt_showexec: opts->showexec = 1; return 0;
	case Opt_debug: *debug = 1; return 0;
	case Opt_immutable: opts->sys_immutable = 1; return 0;
	case Opt_flush: opts->flush = 1; return 0;
	case Opt_tz_utc: opts->times_in_utc = 1; return 0;
	case Opt_obsolete:
		// The option is logged and otherwise ignored; returning 0 lets the mount go on.
		printk(KERN_INFO "FAT: \"%s\" option is obsolete, not supported now\n", p);
		return 0;
	}
	// The tokens left here carry a number. Opt_err does not arrive, because fat_parse_options
	// sends it to the front end's table.
	return numeric_option(token, args, opts);
}

void show_flags(struct seq_file *m, const struct fat_mount_settings *o)
{
	if (o->usefree)
		seq_puts(m, ",usefree");
	if (o->quiet)
		seq_puts(m, ",quiet");
	if (o->showexec)
		seq_puts(m, ",showexec");
	if (o->sys_immutable)
		seq_puts(m, ",sys_immutable");
	if (!o->vfat_mode) {
		if (o->dotsOK)
			seq_puts(m, ",dotsOK=yes");
		if (o->nocase)
			seq_puts(m, ",nocase");
	} else {
		if (o->utf8)
			seq_puts(m, ",utf8");
		if (o->escape_untranslatable)
			seq_puts(m, ",uni_xlate");
		if (!o->numeric_tail)
			seq_puts(m, ",nonumtail");
	}
	if (o->flush)
		seq_puts(m, ",flush");
	if (o->times_in_utc)
		seq_puts(m, ",tz=UTC");
}

} // namespace

// A uid, gid or allow_utime of 0 and check=n are left out, while the two masks are always printed,
// 022 as 0022. A null codepage or iocharset name is skipped.
void fat_list_options(struct seq_file *m, const struct fat_mount_settings *o, const char *codepage,
		      const char *iocharset)
{
	if (o->owner_uid)
		seq_printf(m, ",uid=%u", o->owner_uid);
	if (o->owner_gid)
		seq_printf(m, ",gid=%u", o->owner_gid);
	seq_printf(m, ",fmask=%04o", o->file_perm_mask);
	seq_printf(m, ",dmask=%04o", o->dir_perm_mask);
	if (o->allow_utime)
		seq_printf(m, ",allow_utime=%04o", o->allow_utime);
	if (codepage)
		seq_printf(m, ",codepage=%s", codepage);
	if (o->vfat_mode) {
		if (iocharset)
			seq_printf(m, ",iocharset=%s", iocharset);
		seq_puts(m, shortname_listing(o->shortname));
	}
	if (o->name_strictness != 'n')
		seq_printf(m, ",check=%c", o->name_strictness);
	show_flags(m, o);
}

void fat_default_options(struct fat_mount_settings *opts, int is_vfat, u32 uid, u32 gid, int umask)
{
	// Overwrites iocharset without freeing it, so opts must not own a string at this point.
	memset(opts, 0, sizeof(*opts));
	opts->owner_uid = uid;
	opts->owner_gid = gid;
	opts->file_perm_mask = opts->dir_perm_mask = (unsigned short)umask;
	opts->codepage = 437;
	opts->iocharset = (char *)fat_default_iocharset;
	opts->shortname = is_vfat ? VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95 : 0;
	opts->name_strictness = 'n';
	opts->numeric_tail = 1;
	opts->vfat_mode = is_vfat ? 1 : 0;
}

void fat_free_options(struct fat_mount_settings *opts)
{
	if (opts->iocharset != fat_default_iocharset)
		kfree(opts->iocharset);
	// Back to the static default, so a second call finds nothing to free.
	opts->iocharset = (char *)fat_default_iocharset;
}

// Returns 0, -ENOMEM or -EINVAL. strsep cuts the string up in place, so options must be writable.
// After an error the options already read stay in opts, and the caller still has to release them
// with fat_free_options. A null string skips the loop, but the adjustments after it still run.
int fat_parse_options(char *options, int is_vfat, int silent, int *debug, struct fat_mount_settings *opts)
{
	*debug = 0;
	char *p;
	while (options && (p = strsep(&options, ",")) != nullptr) {
		// Empty pieces, as in "quiet,,flush", are skipped.
		if (!*p)
			continue;
		substring_t args[MAX_OPT_ARGS];
		int token = match_token(p, fat_tokens, args);
		int err;
		if (token != Opt_err)
			err = common_option(token, args, p, is_vfat, debug, opts);
		else if (is_vfat)
			err = vfat_option(token = match_token(p, vfat_tokens, args), args, opts);
		else
			err = msdos_option(token = match_token(p, msdos_tokens, args), opts);
		if (err == -ENOMEM)
			return err;
		if (err) {
			// token was reassigned by the second lookup, so Opt_err here means that neither table
			// knew the option. A known option with a bad number fails without this message.
			if (!silent && token == Opt_err)
				printk(KERN_ERR "FAT: Unrecognized mount option \"%s\" or missing value\n", p);
			return -EINVAL;
		}
	}
	if (opts->iocharset && !strcmp(opts->iocharset, "utf8"))
		printk(KERN_ERR "FAT: utf8 is not a recommended IO charset for FAT filesystems, filesystem will be "
				"case sensitive!\n");
	// Waits for the end of the loop because umask or dmask may stand anywhere in the string. A
	// directory mask of 0022 gives 0, a mask of 0002 gives 0020.
	if (!opts->allow_utime_given)
		opts->allow_utime = (unsigned short)(~opts->dir_perm_mask & 0022);
	// uni_xlate beats utf8 whatever their order in the string.
	if (opts->escape_untranslatable)
		opts->utf8 = 0;
	return 0;
}
