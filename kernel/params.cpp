// The parameter parser and the typed set and get operations that parameter
// owners put in their tables.
#include <quarn/moduleparam.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/errno.h>
#include <asm/irqflags.h>

#ifdef QUARN_HOST
// Turns a line of "name=value" words into settings of typed variables. parse_args cuts the text up
// in place, one word at a time, and parse_one gives each word to the first table record whose name
// matches, or else to the caller's handler for unknown names. The record's set function converts
// the value and stores it through arg; its get function prints the variable into a buffer and
// returns the length. The array and inverted-bool setters build a temporary record and pass it to
// another setter. The first nonzero result ends the parse.
constinit const struct kernel_param *builtin_params_start = nullptr;
constinit const struct kernel_param *builtin_params_stop = nullptr;
#else
constinit const struct kernel_param *builtin_params_start = __start___param;
constinit const struct kernel_param *builtin_params_stop = __stop___param;
#endif

// A '-' typed on the command line also matches a '_' in the table name, so
// "usb-storage.delay" works; the reverse does not hold.
static bool param_name_equal(const char *given, const char *name)
{
	for (;; given++, name++) {
		if (*given != *name && !(*given == '-' && *name == '_'))
			return false;
		// Reached only when the two characters matched, so both names end here together. A mere
		// prefix fails earlier: "debug" against "debugfs" stops where the terminator meets 'f'.
		if (!*given)
			return true;
	}
}

static char *skip_spaces(char *s)
{
	// Only the blank separates words; a tab counts as part of a word.
	while (*s == ' ')
		s++;
	return s;
}

// Splits the word at args in place into its name and value (none without
// "="); returns where the next word starts. Quotes group blanks into the
// word and are removed where they open the word or the value and close it.
static char *next_arg(char *args, char **param, char **val)
{
	// Zero in equals also means that no '=' was seen, so one at the very start never splits the
	// word: "=5" is a name without a value.
	size_t i, equals = 0;
	bool in_quote = false, quoted = false;

	if (*args == '"') {
		args++;
		in_quote = quoted = true;
	}
	// Only the first '=' splits, so "root=a=b" has the value "a=b". For the text foo="a b" c,
	// equals is 3 and the scan stops at the blank at index 9; the value then starts at index 5,
	// the closing quote at 8 becomes the terminator, and the next word starts at 10.
	for (i = 0; args[i]; i++) {
		if (args[i] == ' ' && !in_quote)
			break;
		if (equals == 0 && args[i] == '=')
			equals = i;
		else if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	// A word that is a lone quote is empty: there is no closing quote to
	// look for before its start.
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	char *next = args + i;
	// Steps over the separator only if there is one; at the end of the text, next stays on the
	// terminator.
	if (*next)
		*next++ = '\0';
	return skip_spaces(next);
}

// A setter's or handler's own -ENOENT looks the same to parse_args as a name that nobody knew.
static int parse_one(char *param, char *val, const struct kernel_param *params,
		     unsigned int num, int (*unknown)(char *, char *))
{
	for (unsigned int i = 0; i < num; i++)
		if (param_name_equal(param, params[i].name))
			return params[i].set(val, &params[i]);
	if (unknown)
		return unknown(param, val);
	return -ENOENT;
}

// The text is written to while it is parsed, so it must be writable and cannot be parsed again.
// Words before a failing one have already taken effect and are not undone.
int parse_args(const char *name, char *args, const struct kernel_param *params,
	       unsigned int num, int (*unknown)(char *param, char *val))
{
	args = skip_spaces(args);
	while (*args) {
		char *param, *val;
		args = next_arg(args, &param, &val);

		// Sampled before the handler runs, because only a change from off to on is reported. The
		// warning does not stop the parse.
		bool irq_was_disabled = irqs_disabled();
		int ret = parse_one(param, val, params, num, unknown);
		if (irq_was_disabled && !irqs_disabled())
			printk(KERN_WARNING "parse_args(): option '%s' enabled irq's!\n", param);

		switch (ret) {
		case 0:
			break;
		case -ENOENT:
			printk(KERN_ERR "%s: Unknown parameter `%s'\n", name, param);
			return ret;
		// The value is null for a bare name, so the messages print an empty string in its place.
		case -ENOSPC:
			printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", name,
			       val ? val : "", param);
			return ret;
		default:
			printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", name,
			       val ? val : "", param);
			return ret;
		}
	}
	return 0;
}

int parse_builtin_params(const char *name, char *args, int (*unknown)(char *param, char *val))
{
	// The pointer difference is the number of records. In a host build both ends are null, which
	// gives 0, and every word goes to the unknown handler.
	return parse_args(name, args, builtin_params_start,
			  builtin_params_stop - builtin_params_start, unknown);
}

// Numbers: a strict conversion in base 0, refused unless the result is
// representable in the variable's type.
template <typename T> static int param_set_signed(char *val, const struct kernel_param *kp)
{
	long l;
	// Casting to T and back shows whether the number fits: 70000 as a 16-bit short becomes 4464,
	// which differs, so it is refused. The variable is written only after all checks pass.
	if (!val || strict_strtol(val, 0, &l) < 0 || static_cast<long>(static_cast<T>(l)) != l)
		return -EINVAL;
	*static_cast<T *>(kp->arg) = static_cast<T>(l);
	return 0;
}

template <typename T> static int param_set_unsigned(char *val, const struct kernel_param *kp)
{
	unsigned long l;
	// The same round trip without a sign: 300 for an unsigned char comes back as 44 and is
	// refused.
	if (!val || strict_strtoul(val, 0, &l) < 0 ||
	    static_cast<unsigned long>(static_cast<T>(l)) != l)
		return -EINVAL;
	*static_cast<T *>(kp->arg) = static_cast<T>(l);
	return 0;
}

int param_set_byte(char *val, const struct kernel_param *kp)
{
	return param_set_unsigned<unsigned char>(val, kp);
}
int param_get_byte(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c", *static_cast<unsigned char *>(kp->arg));
}

int param_set_short(char *val, const struct kernel_param *kp)
{
	return param_set_signed<short>(val, kp);
}
int param_get_short(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%hi", *static_cast<short *>(kp->arg));
}

int param_set_ushort(char *val, const struct kernel_param *kp)
{
	return param_set_unsigned<unsigned short>(val, kp);
}
int param_get_ushort(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%hu", *static_cast<unsigned short *>(kp->arg));
}

int param_set_int(char *val, const struct kernel_param *kp)
{
	return param_set_signed<int>(val, kp);
}
int param_get_int(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%i", *static_cast<int *>(kp->arg));
}

int param_set_uint(char *val, const struct kernel_param *kp)
{
	return param_set_unsigned<unsigned int>(val, kp);
}
int param_get_uint(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%u", *static_cast<unsigned int *>(kp->arg));
}

int param_set_long(char *val, const struct kernel_param *kp)
{
	// For long the cast changes nothing, so only a missing value or strict_strtol can refuse the
	// input.
	return param_set_signed<long>(val, kp);
}
int param_get_long(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%li", *static_cast<long *>(kp->arg));
}

int param_set_ulong(char *val, const struct kernel_param *kp)
{
	return param_set_unsigned<unsigned long>(val, kp);
}
int param_get_ulong(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%lu", *static_cast<unsigned long *>(kp->arg));
}

// The longest value a charp keeps; it points into the parsed text itself.
static constexpr size_t charp_max = 1024;

int param_set_charp(char *val, const struct kernel_param *kp)
{
	// No copy is made on success, so the text must stay in place for as long as the variable may
	// be read.
	if (!val) {
		printk(KERN_ERR "%s: string parameter expected\n", kp->name);
		return -EINVAL;
	}
	// Looking one character past the limit is enough to tell 1024, which is accepted, from 1025,
	// and bounds the scan of a very long value.
	if (strnlen(val, charp_max + 1) > charp_max) {
		printk(KERN_ERR "%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	*static_cast<char **>(kp->arg) = val;
	return 0;
}
int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%s", *static_cast<char **>(kp->arg));
}

int param_set_bool(char *val, const struct kernel_param *kp)
{
	// A bare name switches the option on.
	if (!val)
		val = const_cast<char *>("1");
	// Only the first character counts: "yes" and "no" work, while "on" is refused. The variable
	// behind arg must be an int, since a whole int is written.
	switch (val[0]) {
	case '1': case 'y': case 'Y':
		*static_cast<int *>(kp->arg) = 1;
		return 0;
	case '0': case 'n': case 'N':
		*static_cast<int *>(kp->arg) = 0;
		return 0;
	}
	return -EINVAL;
}
int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c", *static_cast<int *>(kp->arg) ? 'Y' : 'N');
}

int param_set_invbool(char *val, const struct kernel_param *kp)
{
	int value;
	// The temporary record makes param_set_bool write to the local value, so the real variable
	// stays untouched if parsing fails. A bare name parses as 1 and therefore stores 0.
	struct kernel_param dummy = {.name = kp->name, .arg = &value};
	if (int err = param_set_bool(val, &dummy); err != 0)
		return err;
	*static_cast<int *>(kp->arg) = !value;
	return 0;
}
int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c", *static_cast<int *>(kp->arg) ? 'N' : 'Y');
}

int param_set_copystring(char *val, const struct kernel_param *kp)
{
	const auto *kps = static_cast<const struct kparam_string *>(kp->arg);
	if (!val) {
		printk(KERN_ERR "%s: missing param set value\n", kp->name);
		return -EINVAL;
	}
	size_t len = strnlen(val, kps->maxlen);
	// The extra one is the terminator. With maxlen 8, seven characters fit and eight are refused;
	// a maxlen of 0 refuses even an empty string.
	if (len + 1 > kps->maxlen) {
		printk(KERN_ERR "%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	memcpy(kps->string, val, len + 1);
	return 0;
}
int param_get_string(char *buffer, const struct kernel_param *kp)
{
	const auto *kps = static_cast<const struct kparam_string *>(kp->arg);
	// A maxlen of 0 is handled apart because subtracting 1 from it would wrap to a huge limit.
	size_t len = kps->maxlen ? strnlen(kps->string, kps->maxlen - 1) : 0;
	memcpy(buffer, kps->string, len);
	buffer[len] = '\0';
	return len;
}

int param_array_set(char *val, const struct kernel_param *kp)
{
	const auto *arr = static_cast<const struct kparam_array *>(kp->arg);
	unsigned int local_num;
	// The owner may leave out the counter; the loop needs one anyway, so a local stands in.
	unsigned int *num = arr->num ? arr->num : &local_num;

	if (!val) {
		printk(KERN_ERR "%s: expects arguments\n", kp->name);
		return -EINVAL;
	}

	// Each element is set through a record that names the array.
	struct kernel_param elem = {.name = kp->name, .arg = arr->elem};
	char save;
	*num = 0;
	do {
		// Tested before the element is stored, so nothing is written past the array. With max 2,
		// "1,2,3" sets two elements and then fails; those two keep their new values and the
		// counter stays at 2.
		if (*num == arr->max) {
			printk(KERN_ERR "%s: can only take %i arguments\n", kp->name, (int)arr->max);
			return -EINVAL;
		}
		size_t len = strcspn(val, ",");
		// The separator is saved before it is overwritten, since it decides whether another
		// element follows. The commas are not put back.
		save = val[len];
		val[len] = '\0';
		if (int err = arr->set(val, &elem); err != 0)
			return err;
		elem.arg = static_cast<char *>(elem.arg) + arr->elemsize;
		// After the last element this points beyond the terminator, but the loop ends before it is
		// read.
		val += len + 1;
		(*num)++;
	} while (save == ',');
	return 0;
}

int param_array_get(char *buffer, const struct kernel_param *kp)
{
	const auto *arr = static_cast<const struct kparam_array *>(kp->arg);
	// Without a counter the number of elements set is unknown, so all max of them are printed.
	unsigned int count = arr->num ? *arr->num : arr->max;
	struct kernel_param elem = {.name = kp->name, .arg = arr->elem};
	int off = 0;

	buffer[0] = '\0';
	for (unsigned int i = 0; i < count; i++) {
		if (i)
			buffer[off++] = ',';
		elem.arg = static_cast<char *>(arr->elem) + (size_t)i * arr->elemsize;
		// The getter must return its length without the terminator: the next comma is written over
		// that terminator, which joins 4 and 5 into "4,5".
		int ret = arr->get(buffer + off, &elem);
		if (ret < 0)
			return ret;
		off += ret;
	}
	buffer[off] = '\0';
	return off;
}

// What a module's parameter table points at.
EXPORT_SYMBOL(param_set_byte);
EXPORT_SYMBOL(param_get_byte);
EXPORT_SYMBOL(param_set_short);
EXPORT_SYMBOL(param_get_short);
EXPORT_SYMBOL(param_set_ushort);
EXPORT_SYMBOL(param_get_ushort);
EXPORT_SYMBOL(param_set_int);
EXPORT_SYMBOL(param_get_int);
EXPORT_SYMBOL(param_set_uint);
EXPORT_SYMBOL(param_get_uint);
EXPORT_SYMBOL(param_set_long);
EXPORT_SYMBOL(param_get_long);
EXPORT_SYMBOL(param_set_ulong);
EXPORT_SYMBOL(param_get_ulong);
EXPORT_SYMBOL(param_set_charp);
EXPORT_SYMBOL(param_get_charp);
EXPORT_SYMBOL(param_set_bool);
EXPORT_SYMBOL(param_get_bool);
EXPORT_SYMBOL(param_set_invbool);
EXPORT_SYMBOL(param_get_invbool);
EXPORT_SYMBOL(param_set_copystring);
EXPORT_SYMBOL(param_get_string);
EXPORT_SYMBOL(param_array_set);
EXPORT_SYMBOL(param_array_get);
