// The value handlers: text for /proc/sys and back, and the strategies that
// copy a row's variable for the sysctl call. Every write is parsed or copied
// whole before the variable changes, so a fault leaves the old value.
#include <quarn/sysctl.h>
#include <quarn/capability.h>
#include <quarn/ctype.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>

namespace {

// Bytes of one number in text: the longest unsigned 64-bit value and more.
constexpr size_t num_text = 20;

// Reads len user bytes into a kernel bounce buffer, then into dst, so that
// a fault part-way leaves dst as it was.
int copy_in_whole(void *dst, const void *src, size_t len)
{
	// Up to 64 bytes pass through the stack and need no allocation; a longer value gets a heap
	// buffer, so -ENOMEM is possible only above that size.
	char small[64];
	char *buf = len <= sizeof(small) ? small : static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int err = copy_from(buf, user_in<char>(static_cast<const char *>(src)), len);
	if (!err)
		memcpy(dst, buf, len);
	// The buffer is released on the fault path as well, which is why err is returned only after
	// this point.
	if (buf != small)
		kfree(buf);
	return err;
}

int get_byte(const char *p, char *c) { return copy_from(c, user_in<char>(p)); }

// The conversion of one element: write turns (neg, magnitude) into the
// variable (nonzero refuses); read gives the variable's sign and magnitude.
// The value a sign and magnitude give, wrapping as the variable's width does.
int signed_value(bool neg, unsigned long lval)
{
	// Only the low 32 bits count, and negation is done unsigned, where wrapping is defined. A
	// minus sign with 1 gives 0xffffffff, stored as -1; 4294967295 without a sign gives -1 too.
	unsigned int u = (unsigned int)lval;
	return (int)(neg ? 0u - u : u);
}

using int_conv = int (*)(bool *neg, unsigned long *lval, int *valp, int write, struct ctl_table *table, int i);

// The conversion without unit or range. Its read half also serves the other conversions, which
// call it with write at 0 and then adjust the magnitude if they need to.
int conv_plain(bool *neg, unsigned long *lval, int *valp, int write, struct ctl_table *, int)
{
	if (write) {
		*valp = signed_value(*neg, *lval);
	} else {
		// The value is widened before it is negated so that the lowest int survives: -2147483648
		// gives the magnitude 2147483648, which an int could not hold.
		int val = *valp;
		*neg = val < 0;
		*lval = val < 0 ? -(unsigned long)(long)val : (unsigned long)val;
	}
	return 0;
}

// extra1 and extra2 are arrays that run parallel to the variable, since element i is held against
// min[i] and max[i]. A row of several integers therefore needs as many bounds; a null pointer
// leaves that side open.
int conv_minmax(bool *neg, unsigned long *lval, int *valp, int write, struct ctl_table *table, int i)
{
	if (write) {
		// The candidate is tested in a local, so a refused number never reaches the variable, not
		// even for a moment.
		int val = signed_value(*neg, *lval);
		const int *min = static_cast<const int *>(table->extra1);
		const int *max = static_cast<const int *>(table->extra2);
		if ((min && val < min[i]) || (max && val > max[i]))
			return -EINVAL;
		*valp = val;
		return 0;
	}
	return conv_plain(neg, lval, valp, write, table, i);
}

// Text in seconds, variable in jiffies. With HZ at 1000, writing 3 stores 3000.
int conv_jiffies(bool *neg, unsigned long *lval, int *valp, int write, struct ctl_table *table, int i)
{
	if (write) {
		// Refusing anything above this quotient keeps the multiplication by HZ below from
		// overflowing a long.
		if (*lval > (unsigned long)__LONG_MAX__ / HZ)
			return 1;
		*valp = signed_value(*neg, *lval * HZ);
		return 0;
	}
	// The division works on the magnitude, so it rounds towards zero for either sign: at HZ 1000,
	// 1500 jiffies read as 1 and -1500 as -1.
	conv_plain(neg, lval, valp, write, table, i);
	*lval /= HZ;
	return 0;
}

// One unit of text is HZ / USER_HZ jiffies. If that ratio is 10, writing 500 stores 5000 and
// reading divides it back to 500.
int conv_userhz_jiffies(bool *neg, unsigned long *lval, int *valp, int write, struct ctl_table *table, int i)
{
	if (write) {
		// Larger inputs saturate below; past this one they are refused.
		if (*lval > 922337203685477500ul)
			return 1;
		unsigned long j;
		if (__builtin_mul_overflow(*lval, (unsigned long)(HZ / USER_HZ), &j) || j > MAX_JIFFY_OFFSET)
			j = MAX_JIFFY_OFFSET;
		*valp = signed_value(*neg, j);
		return 0;
	}
	conv_plain(neg, lval, valp, write, table, i);
	// The exact inverse of the write: a value saved and written back
	// changes nothing (the clock-tick rounding took one away each time).
	*lval /= HZ / USER_HZ;
	return 0;
}

// One jiffy is one millisecond. A value that is negative as a 32-bit
// number means "as long as possible": the largest the variable holds.
int conv_ms_jiffies(bool *neg, unsigned long *lval, int *valp, int write, struct ctl_table *table, int i)
{
	if (write) {
		// Both "-1" and "4294967295" become -1 here and are stored as 2147483647, which is also
		// what a later read shows.
		int ms = signed_value(*neg, *lval);
		*valp = ms < 0 ? 0x7fffffff : ms;
		return 0;
	}
	return conv_plain(neg, lval, valp, write, table, i);
}

// Writes can only add bits: with 1 in the variable, writing 4 leaves 5, and writing 0 changes
// nothing.
int conv_or(bool *neg, unsigned long *lval, int *valp, int write, struct ctl_table *table, int i)
{
	if (write) {
		*valp |= signed_value(*neg, *lval);
		return 0;
	}
	return conv_plain(neg, lval, valp, write, table, i);
}

// Skips white space from *s; 0 or -EFAULT.
int skip_space(const char **s, size_t *left)
{
	while (*left) {
		char c;
		if (get_byte(*s, &c))
			return -EFAULT;
		// The byte that ends the run is left for the caller to parse; *s and *left move in step,
		// so they still describe the same remaining text.
		if (!isspace((unsigned char)c))
			break;
		(*left)--;
		(*s)++;
	}
	return 0;
}

// Parses one number at s: 1 with it taken, 0 when the text is no number,
// or -EFAULT. *len is the number's bytes.
int parse_number(const char *s, size_t left, bool *neg, unsigned long *lval, size_t *len)
{
	// One byte more than is copied, for the NUL that stops simple_strtoul, as the user's text need
	// not have one.
	char buf[num_text + 1];
	size_t n = left < num_text ? left : num_text;
	if (copy_from(buf, user_in<char>(s), n))
		return -EFAULT;
	buf[n] = 0;
	char *p = buf;
	*neg = false;
	// A minus sign that is the last byte is not taken as a sign, so it fails the digit test below
	// and is refused.
	if (*p == '-' && left > 1) {
		*neg = true;
		p++;
	}
	// simple_strtoul would return 0 for text without digits, so "x" would pass as a zero without
	// this test. Base 0 lets the prefix choose the base: "0x1f" is 31 and "010" is 8.
	if (*p < '0' || *p > '9')
		return 0;
	*lval = simple_strtoul(p, &p, 0);
	*len = (size_t)(p - buf);
	// A number must end at white space, a NUL or the end of the text. "12x" is refused whole
	// instead of being taken as 12, and the caller must then ignore *lval and *len.
	if (*len < left && *p && !isspace((unsigned char)*p))
		return 0;
	return 1;
}

// Copies text out, as much as fits: 0 or -EFAULT.
int put_text(char **s, size_t *left, const char *text, size_t len)
{
	// Text that does not fit is cut without an error; the caller sees *left reach 0 and stops.
	if (len > *left)
		len = *left;
	if (copy_to(user_out<char>(*s), text, len))
		return -EFAULT;
	*s += len;
	*left -= len;
	return 0;
}

// The common body of the integer rows; conv supplies the unit, range or merge rule for one
// element. *lenp comes in as the buffer size and goes out as the bytes used. An error return
// leaves both *lenp and *ppos alone.
int do_proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, long long *ppos, int_conv conv)
{
	// A read at any position but 0 reports 0 bytes, which ends the file. The whole vector must
	// therefore fit in the first read, because the rest cannot be fetched by a second one. Writes
	// ignore the position.
	if (!table->data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	auto *vec = static_cast<int *>(table->data);
	// maxlen is in bytes: 16 allows four integers.
	int vleft = table->maxlen / (int)sizeof(int);
	size_t left = *lenp;
	auto *s = static_cast<char *>(buffer);
	int i = 0;
	if (write) {
		// Each element is stored as soon as it is accepted, so the numbers before a refused one
		// stay in the variable.
		for (; left && i < vleft; i++) {
			if (skip_space(const_cast<const char **>(&s), &left))
				return -EFAULT;
			if (!left)
				break;
			bool neg;
			unsigned long lval;
			size_t len;
			// Writing "5 x" to a row of two integers stores 5, skips the space and stops at the x;
			// 2 of the 3 bytes are reported as used.
			int r = parse_number(s, left, &neg, &lval, &len);
			if (r < 0)
				return r;
			// A refused number stays unconsumed: the count ends before it.
			if (!r || conv(&neg, &lval, &vec[i], 1, table, i))
				break;
			s += len;
			left -= len;
		}
		// With no number stored the write fails, which covers text of white space alone. Once one
		// is stored, the call succeeds with a short count.
		if (!i)
			return -EINVAL;
		// Takes the newline that usually follows the last number. Left uncounted, it would come
		// back as a write of its own and fail with -EINVAL.
		if (skip_space(const_cast<const char **>(&s), &left))
			return -EFAULT;
	} else {
		for (; left && i < vleft; i++) {
			bool neg;
			unsigned long lval;
			conv(&neg, &lval, &vec[i], 0, table, i);
			// Exactly enough for the longest element: a tab, a minus sign, 20 digits and the NUL.
			char buf[num_text + 3];
			int len = snprintf(buf, sizeof(buf), "%s%s%lu", i ? "\t" : "", neg ? "-" : "", lval);
			if (put_text(&s, &left, buf, (size_t)len))
				return -EFAULT;
		}
		// The values 1, 2 and 3 read as one line, separated by tabs. The newline is dropped when
		// the buffer is already full, and not written for an empty vector.
		if (i && left && put_text(&s, &left, "\n", 1))
			return -EFAULT;
	}
	*lenp -= left;
	*ppos += (long long)*lenp;
	return 0;
}

// Text times convmul over convdiv gives the variable, and a read applies the inverse. It otherwise
// follows do_proc_dointvec, but takes no negative numbers.
int do_proc_doulongvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, long long *ppos,
		       unsigned long convmul, unsigned long convdiv)
{
	if (!table->data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	auto *vec = static_cast<unsigned long *>(table->data);
	auto *min = static_cast<const unsigned long *>(table->extra1);
	auto *max = static_cast<const unsigned long *>(table->extra2);
	int vleft = table->maxlen / (int)sizeof(unsigned long);
	size_t left = *lenp;
	auto *s = static_cast<char *>(buffer);
	int i = 0;
	if (write) {
		for (; left && i < vleft; i++) {
			if (skip_space(const_cast<const char **>(&s), &left))
				return -EFAULT;
			if (!left)
				break;
			bool neg;
			unsigned long lval, val;
			size_t len;
			int r = parse_number(s, left, &neg, &lval, &len);
			if (r < 0)
				return r;
			// Refused values stop the write, as the integer rows do.
			if (!r || neg || __builtin_mul_overflow(lval, convmul, &val))
				break;
			// The bounds below are compared after this conversion, so they are in the variable's
			// unit and not in that of the text.
			val /= convdiv;
			if ((min && val < min[i]) || (max && val > max[i]))
				break;
			vec[i] = val;
			s += len;
			left -= len;
		}
		if (!i)
			return -EINVAL;
		if (skip_space(const_cast<const char **>(&s), &left))
			return -EFAULT;
	} else {
		for (; left && i < vleft; i++) {
			char buf[num_text + 2];
			unsigned long val;
			// Multiplying first keeps precision. Only when the product would overflow is the
			// division done first, at the cost of the remainder.
			if (__builtin_mul_overflow(vec[i], convdiv, &val))
				val = vec[i] / convmul * convdiv;
			else
				val /= convmul;
			int len = snprintf(buf, sizeof(buf), "%s%lu", i ? "\t" : "", val);
			if (put_text(&s, &left, buf, (size_t)len))
				return -EFAULT;
		}
		if (i && left && put_text(&s, &left, "\n", 1))
			return -EFAULT;
	}
	*lenp -= left;
	*ppos += (long long)*lenp;
	return 0;
}

} // namespace

extern "C" {

int proc_dostring(struct ctl_table *table, int write, struct file *, void *buffer, size_t *lenp, long long *ppos)
{
	if (!table->data || !table->maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}
	auto *data = static_cast<char *>(table->data);
	// A write replaces the string from its start whatever the position is; it does not append. The
	// text ends at the first newline or NUL, or after *lenp bytes.
	if (write) {
		const char *p = static_cast<const char *>(buffer);
		size_t len = 0;
		while (len < *lenp) {
			char c;
			if (get_byte(p + len, &c))
				return -EFAULT;
			if (!c || c == '\n')
				break;
			len++;
		}
		// Longer text is cut so that the terminator still fits within maxlen.
		if (len >= (size_t)table->maxlen)
			len = (size_t)table->maxlen - 1;
		char small[64];
		char *tmp = len < sizeof(small) ? small : static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		if (!tmp)
			return -ENOMEM;
		int err = copy_from(tmp, user_in<char>(p), len);
		if (!err) {
			// *lenp is not reduced, so the write counts as fully used even when the text was cut
			// or ended early at a newline.
			memcpy(data, tmp, len);
			data[len] = 0;
			*ppos += (long long)*lenp;
		}
		if (tmp != small)
			kfree(tmp);
		return err;
	}
	size_t len = strnlen(data, (size_t)table->maxlen);
	// The test is "greater than", not "at least", because the newline sits at position len.
	// Reading "abc" through a 3-byte buffer gives "abc", then the newline from position 3, then 0
	// bytes at position 4.
	if (*ppos < 0 || (unsigned long long)*ppos > len) {
		*lenp = 0;
		return 0;
	}
	size_t pos = (size_t)*ppos, want = *lenp;
	size_t n = len - pos < want ? len - pos : want;
	if (copy_to(user_out<char>(static_cast<char *>(buffer)), data + pos, n))
		return -EFAULT;
	if (n < want) {
		if (copy_to(user_out<char>(static_cast<char *>(buffer) + n), "\n", 1))
			return -EFAULT;
		n++;
	}
	*lenp = n;
	*ppos += (long long)n;
	return 0;
}
EXPORT_SYMBOL(proc_dostring);

int proc_dointvec(struct ctl_table *table, int write, struct file *, void *buffer, size_t *lenp, long long *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, conv_plain);
}
EXPORT_SYMBOL(proc_dointvec);

int proc_dointvec_minmax(struct ctl_table *table, int write, struct file *, void *buffer, size_t *lenp,
			 long long *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, conv_minmax);
}
EXPORT_SYMBOL(proc_dointvec_minmax);

int proc_dointvec_jiffies(struct ctl_table *table, int write, struct file *, void *buffer, size_t *lenp,
			  long long *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, conv_jiffies);
}
EXPORT_SYMBOL(proc_dointvec_jiffies);

int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, struct file *, void *buffer, size_t *lenp,
				 long long *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, conv_userhz_jiffies);
}
EXPORT_SYMBOL(proc_dointvec_userhz_jiffies);

int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, struct file *, void *buffer, size_t *lenp,
			     long long *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, conv_ms_jiffies);
}
EXPORT_SYMBOL(proc_dointvec_ms_jiffies);

int proc_doulongvec_minmax(struct ctl_table *table, int write, struct file *, void *buffer, size_t *lenp,
			   long long *ppos)
{
	return do_proc_doulongvec(table, write, buffer, lenp, ppos, 1, 1);
}
EXPORT_SYMBOL(proc_doulongvec_minmax);

int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, struct file *, void *buffer,
				      size_t *lenp, long long *ppos)
{
	// The text is in milliseconds and the variable in jiffies; the bounds are in jiffies.
	return do_proc_doulongvec(table, write, buffer, lenp, ppos, HZ, 1000);
}
EXPORT_SYMBOL(proc_doulongvec_ms_jiffies_minmax);

int proc_dointvec_tainted(struct ctl_table *table, int write, struct file *, void *buffer, size_t *lenp,
			  long long *ppos)
{
	// Only writers need the capability, and they are turned away before any text is read.
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return do_proc_dointvec(table, write, buffer, lenp, ppos, conv_or);
}
EXPORT_SYMBOL(proc_dointvec_tainted);

// Does the whole transfer itself and returns 1, where sysctl_intvec only checks and returns 0.
int sysctl_data(struct ctl_table *table, int *, int, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	if (!table->data || !table->maxlen)
		return -ENOTDIR;
	size_t maxlen = (size_t)table->maxlen;
	// The old value goes out before the new one comes in, so one call can swap the two. A length
	// of 0 skips the read.
	if (oldval && oldlenp) {
		size_t len;
		if (copy_from(&len, user_in<size_t>(oldlenp)))
			return -EFAULT;
		if (len) {
			if (len > maxlen)
				len = maxlen;
			if (copy_to(user_out<char>(static_cast<char *>(oldval)), static_cast<const char *>(table->data),
				    len) ||
			    copy_to(user_out<size_t>(oldlenp), &len))
				return -EFAULT;
		}
	}
	if (newval && newlen) {
		// A longer value is cut to maxlen, not refused; a shorter one changes only the leading
		// bytes.
		size_t len = newlen > maxlen ? maxlen : newlen;
		if (int err = copy_in_whole(table->data, newval, len); err)
			return err;
	}
	return 1;
}
EXPORT_SYMBOL(sysctl_data);

int sysctl_string(struct ctl_table *table, int *, int, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	if (!table->data || !table->maxlen)
		return -ENOTDIR;
	size_t maxlen = (size_t)table->maxlen;
	auto *data = static_cast<char *>(table->data);
	if (oldval && oldlenp) {
		size_t bufsize;
		if (copy_from(&bufsize, user_in<size_t>(oldlenp)))
			return -EFAULT;
		if (bufsize) {
			size_t len = strnlen(data, maxlen);
			// One byte is kept for the NUL: a 4-byte buffer receives "abc" of "abcdef", with 3 as
			// the length reported.
			if (len >= bufsize)
				len = bufsize - 1;
			char nul = 0;
			// The length reported is what arrived, not the string's.
			if (copy_to(user_out<char>(static_cast<char *>(oldval)), data, len) ||
			    copy_to(user_out<char>(static_cast<char *>(oldval) + len), &nul) ||
			    copy_to(user_out<size_t>(oldlenp), &len))
				return -EFAULT;
		}
	}
	if (newval && newlen) {
		size_t len = newlen > maxlen ? maxlen : newlen;
		char small[64];
		char *tmp = len <= sizeof(small) ? small : static_cast<char *>(kmalloc(len, GFP_KERNEL));
		if (!tmp)
			return -ENOMEM;
		int err = copy_from(tmp, user_in<char>(static_cast<const char *>(newval)), len);
		if (!err) {
			// Only a value that fills the variable gives up its last byte to the NUL. With maxlen
			// 65, 80 bytes from the user are cut to 65 and stored as 64 characters; 10 bytes are
			// kept whole.
			if (len == maxlen)
				len--;
			memcpy(data, tmp, len);
			data[len] = 0;
		}
		if (tmp != small)
			kfree(tmp);
		if (err)
			return err;
	}
	return 1;
}
EXPORT_SYMBOL(sysctl_string);

// Checks a new value against the row's bounds and copies nothing in either direction.
int sysctl_intvec(struct ctl_table *table, int *, int, void *, size_t *, void *newval, size_t newlen)
{
	if (!newval || !newlen)
		return 0;
	if (newlen % sizeof(int))
		return -EINVAL;
	const int *min = static_cast<const int *>(table->extra1);
	const int *max = static_cast<const int *>(table->extra2);
	if (!min && !max)
		return 0;
	// Bytes beyond maxlen are not looked at, so the index stays within bounds arrays as long as
	// the variable.
	size_t n = (newlen > (size_t)table->maxlen ? (size_t)table->maxlen : newlen) / sizeof(int);
	const int *vec = static_cast<const int *>(newval);
	for (size_t i = 0; i < n; i++) {
		int value;
		if (copy_from(&value, user_in<int>(vec + i)))
			return -EFAULT;
		if ((min && value < min[i]) || (max && value > max[i]))
			return -EINVAL;
	}
	return 0;
}
EXPORT_SYMBOL(sysctl_intvec);

} // extern "C"

namespace {

// Shared by the two jiffies strategies: to and from are the conversions
// of the user's 32-bit value.
int sysctl_jiffies_as(struct ctl_table *table, void *oldval, size_t *oldlenp, void *newval, size_t newlen,
		      int (*to_user)(int), int (*from_user)(int))
{
	if (!table->data || !table->maxlen)
		return -ENOTDIR;
	if (oldval && oldlenp) {
		size_t olen;
		if (copy_from(&olen, user_in<size_t>(oldlenp)))
			return -EFAULT;
		// Unlike sysctl_data, no partial value is given: the buffer must hold a whole int, and a
		// new value must be exactly one.
		if (olen < sizeof(int))
			return -EINVAL;
		int value = to_user(*static_cast<int *>(table->data));
		size_t len = sizeof(int);
		if (copy_to(user_out<int>(static_cast<int *>(oldval)), &value) || copy_to(user_out<size_t>(oldlenp), &len))
			return -EFAULT;
	}
	if (newval && newlen) {
		if (newlen != sizeof(int))
			return -EINVAL;
		int value;
		if (copy_from(&value, user_in<int>(static_cast<const int *>(newval))))
			return -EFAULT;
		*static_cast<int *>(table->data) = from_user(value);
	}
	return 1;
}

// Rounds towards zero: at HZ 1000, 2500 jiffies are reported as 2 seconds.
int secs_to_user(int j) { return j / HZ; }
int secs_from_user(int s) { return (int)((long)s * HZ); }
int ms_identity(int v) { return v; }
// The same rule for negative values as conv_ms_jiffies, so the sysctl call and /proc agree.
int ms_from_user(int ms) { return ms < 0 ? 0x7fffffff : ms; }

} // namespace

extern "C" {

int sysctl_jiffies(struct ctl_table *table, int *, int, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	return sysctl_jiffies_as(table, oldval, oldlenp, newval, newlen, secs_to_user, secs_from_user);
}
EXPORT_SYMBOL(sysctl_jiffies);

int sysctl_ms_jiffies(struct ctl_table *table, int *, int, void *oldval, size_t *oldlenp, void *newval,
		      size_t newlen)
{
	return sysctl_jiffies_as(table, oldval, oldlenp, newval, newlen, ms_identity, ms_from_user);
}
EXPORT_SYMBOL(sysctl_ms_jiffies);

} // extern "C"
