// The mount options of devpts: who owns new slave nodes and their mode.
#include <quarn/devpts_fs.h>
#include <quarn/errno.h>
#include <quarn/parser.h>
#include <quarn/printk.h>
#include <quarn/string.h>

namespace {

// Each comma-separated word is matched against option_words and gathered in a local struct, so
// *opts changes only when the whole string is accepted.
enum { opt_uid, opt_gid, opt_mode, opt_err };
const match_table_t option_words = {
	{opt_uid, "uid=%u"},
	{opt_gid, "gid=%u"},
	{opt_mode, "mode=%o"},
	{opt_err, nullptr},
};

} // namespace

extern "C" int devpts_parse_options(char *data, struct devpts_options *opts)
{
	struct devpts_options o = {.mode = DEVPTS_DEFAULT_MODE};
	char *p;
	// strsep overwrites the commas, so the caller's string is used up; null data ends the loop at
	// once and gives the defaults.
	while ((p = strsep(&data, ",")) != nullptr) {
		if (!*p)
			continue;
		substring_t args[MAX_OPT_ARGS];
		int value;
		switch (match_token(p, option_words, args)) {
		case opt_uid:
			if (match_int(&args[0], &value))
				return -EINVAL;
			o.uid = (u32)value;
			o.uid_set = 1;
			break;
		case opt_gid:
			if (match_int(&args[0], &value))
				return -EINVAL;
			o.gid = (u32)value;
			o.gid_set = 1;
			break;
		case opt_mode:
			if (match_octal(&args[0], &value))
				return -EINVAL;
			// Bits above the permission bits are cut: 17777 becomes 07777.
			o.mode = (unsigned int)value & 07777;
			break;
		default:
			printk(KERN_ERR "devpts: called with bogus options\n");
			return -EINVAL;
		}
	}
	*opts = o;
	return 0;
}
