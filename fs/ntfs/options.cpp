// Mount options: parsed into a record the mount and remount apply.
#include "ntfs.h"
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>

namespace {

// Boolean values: absent or 1/yes/true, 0/no/false; anything else fails.
bool ntfs_option_bool(const char *v, bool *out)
{
	// An option given without "=" arrives here as null and turns the switch on. "show_sys_files="
	// arrives as an empty string instead, matches nothing and fails. The comparison is
	// case-sensitive, so "Yes" fails too.
	if (!v || !strcmp(v, "yes") || !strcmp(v, "true") || !strcmp(v, "1")) {
		*out = true;
		return true;
	}
	if (!strcmp(v, "no") || !strcmp(v, "false") || !strcmp(v, "0")) {
		*out = false;
		return true;
	}
	return false;
}

// A number option: 1 taken, -EINVAL reported.
int number(struct super_block *sb, const char *p, const char *v, int base, unsigned long *n)
{
	// "uid" and "uid=" are both refused here, before simple_strtoul could see a null pointer or
	// read an empty string as 0.
	if (!v || !*v) {
		ntfs_error_in(sb, "parse_options", "The %s option requires an argument.", p);
		return -EINVAL;
	}
	char *end;
	*n = simple_strtoul(v, &end, base);
	// Anything left after the digits fails the option, so "12x" is refused rather than taken as
	// 12. *n has been written by then, so callers must go by the return value.
	if (*end) {
		ntfs_error_in(sb, "parse_options", "Invalid %s option argument: %s", p, v);
		return -EINVAL;
	}
	return 1;
}

int boolean(struct super_block *sb, const char *p, const char *v, bool *out)
{
	if (ntfs_option_bool(v, out))
		return 1;
	ntfs_error_in(sb, "parse_options", "The %s option requires a boolean argument.", p);
	return -EINVAL;
}

int numbers(struct super_block *sb, const char *p, const char *v, struct ntfs_options *o)
{
	unsigned long n;
	// Masks are read as octal even without a leading zero: "umask=22" gives 18. The other numbers
	// use base 0, where the prefix decides: "10" is 10, "010" is 8 and "0x10" is 16.
	bool mask = !strcmp(p, "umask") || !strcmp(p, "fmask") || !strcmp(p, "dmask");
	int r = number(sb, p, v, mask ? 8 : 0, &n);
	if (r < 0)
		return r;
	// The multiplier is capped at 255 before the cast to int. Otherwise 4294967298 could shrink to
	// 2 and pass the 1 to 4 check in ntfs_parse_options; capped, it fails that check and becomes
	// 1.
	if (!strcmp(p, "uid"))
		o->uid = (u32)n, o->given |= NTFS_OPT_UID;
	else if (!strcmp(p, "gid"))
		o->gid = (u32)n, o->given |= NTFS_OPT_GID;
	else if (!strcmp(p, "mft_zone_multiplier"))
		o->mft_zone_multiplier = n > 255 ? 255 : (int)n;
	if (p[0] == 'u' || p[0] == 'f')
		o->fmask = (u16)(n & 0777), o->given |= NTFS_OPT_FMASK;
	if (p[0] == 'u' || p[0] == 'd')
		o->dmask = (u16)(n & 0777), o->given |= NTFS_OPT_DMASK;
	return 1;
}

int errors_value(struct super_block *sb, const char *p, const char *v, struct ntfs_options *o)
{
	static const struct {
		const char *name;
		u8 bit;
	} values[] = {{"panic", ON_ERRORS_PANIC},
		      {"remount-ro", ON_ERRORS_REMOUNT_RO},
		      {"continue", ON_ERRORS_CONTINUE},
		      {"recover", ON_ERRORS_RECOVER}};
	for (const auto &e : values)
		if (v && !strcmp(v, e.name)) {
			// The bits add up over repeated options, so "errors=recover,errors=panic" leaves both
			// set.
			o->on_errors |= e.bit;
			o->given |= NTFS_OPT_ERRORS;
			return 1;
		}
	ntfs_error_in(sb, "parse_options", "Invalid %s option argument: %s", p, v ? v : "");
	return -EINVAL;
}

int charset(struct super_block *sb, const char *p, const char *v, struct ntfs_options *o)
{
	if (!strcmp(p, "iocharset"))
		ntfs_warning_in(sb, "parse_options", "Option iocharset is deprecated. Please use option nls=<charsetname> "
						     "in the future.");
	if (!v || !*v) {
		ntfs_error_in(sb, "parse_options", "The %s option requires an argument.", p);
		return -EINVAL;
	}
	// A name longer than o->nls is cut to fit and still accepted.
	strlcpy(o->nls, v, sizeof(o->nls));
	return 1;
}

// One option; 1 taken, 0 unknown, -EINVAL (reported) for a bad value.
int parse_one(struct super_block *sb, char *p, struct ntfs_options *o)
{
	// The "=" is overwritten in the caller's string, so from here p is the bare name and v the
	// value, or null if there was no "=".
	char *v = strchr(p, '=');
	if (v)
		*v++ = 0;
	static const char *const numeric[] = {"uid", "gid", "umask", "fmask", "dmask", "mft_zone_multiplier"};
	for (const char *n : numeric)
		if (!strcmp(p, n))
			return numbers(sb, p, v, o);
	if (!strcmp(p, "show_sys_files"))
		return boolean(sb, p, v, &o->show_sys_files);
	if (!strcmp(p, "case_sensitive"))
		return boolean(sb, p, v, &o->case_sensitive);
	if (!strcmp(p, "disable_sparse")) {
		o->given |= NTFS_OPT_SPARSE;
		return boolean(sb, p, v, &o->disable_sparse);
	}
	if (!strcmp(p, "sloppy")) {
		// Bare "sloppy" means 1, and "sloppy=0" switches it off again. A bad number still returns
		// -EINVAL, which ends the whole parse.
		unsigned long n = 1;
		int r = v ? number(sb, p, v, 0, &n) : 1;
		o->sloppy = n != 0;
		return r;
	}
	if (!strcmp(p, "errors"))
		return errors_value(sb, p, v, o);
	if (!strcmp(p, "posix") || !strcmp(p, "show_inodes")) {
		ntfs_warning_in(sb, "parse_options", "Ignoring obsolete option %s.", p);
		return 1;
	}
	if (!strcmp(p, "nls") || !strcmp(p, "iocharset"))
		return charset(sb, p, v, o);
	if (!strcmp(p, "utf8")) {
		ntfs_warning_in(sb, "parse_options", "Option utf8 is no longer supported, using option nls=utf8. Please "
						     "use option nls=utf8 in the future and make sure utf8 is compiled "
						     "either as a module or into the kernel.");
		bool on;
		// "utf8=" is turned into null and so counts as on, unlike the other booleans, where an
		// empty value fails.
		int r = boolean(sb, p, v && *v ? v : nullptr, &on);
		// on is set only when boolean succeeded, so r is tested first. "utf8=no" leaves an nls
		// chosen earlier as it was.
		if (r > 0 && on)
			strcpy(o->nls, "utf8");
		return r;
	}
	return 0;
}

} // namespace

extern "C" int ntfs_parse_options(struct super_block *sb, char *opt, struct ntfs_options *o)
{
	int unknown = 0;
	char *p;
	// strsep sets opt to null after the last piece, which ends the loop. Empty pieces, as in
	// "uid=1,,gid=2", are skipped.
	while (opt && (p = strsep(&opt, ",")) != nullptr) {
		if (!*p)
			continue;
		// parse_one cuts p at the "=", so the message about an unknown option needs this copy of
		// the full text, at most 63 characters of it.
		char name[64];
		strlcpy(name, p, sizeof(name));
		int r = parse_one(sb, p, o);
		if (r < 0)
			return r;
		if (!r) {
			ntfs_error_in(sb, "parse_options", "Unrecognized mount option %s.", name);
			unknown += unknown < 0x7fffffff;
		}
	}
	// Unknown options are judged only after the loop, because "sloppy" may follow them:
	// "foo,sloppy" passes just as "sloppy,foo" does.
	if (unknown && !o->sloppy)
		return -EINVAL;
	if (o->sloppy)
		ntfs_warning_in(sb, "parse_options", "Sloppy option given. Ignoring unrecognized mount option(s) and "
						     "continuing.");
	// Recover alone does not say what to do after an error, so continue is added when neither
	// panic, remount-ro nor continue was given.
	if (!(o->on_errors & ~ON_ERRORS_RECOVER))
		o->on_errors |= ON_ERRORS_CONTINUE;
	// Zero is left alone here. A value such as 5 is reported and replaced by 1, but does not fail
	// the parse.
	if (o->mft_zone_multiplier && (o->mft_zone_multiplier < 1 || o->mft_zone_multiplier > 4)) {
		ntfs_error_in(sb, "parse_options", "Invalid mft_zone_multiplier. Using default value, i.e. 1.");
		o->mft_zone_multiplier = 1;
	}
	return 0;
}
