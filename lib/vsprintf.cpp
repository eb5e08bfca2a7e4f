// The one formatter behind every piece of kernel text, formatted input,
// and the integer parsers that both use.
#include <quarn/kernel.h>
#include <quarn/kstrdup.h>
#include <quarn/ctype.h>
#include <quarn/string.h>
#include <quarn/kallsyms.h>
#include <quarn/slab.h>
#include <quarn/errno.h>
#include <quarn/bug.h>
#include <quarn/export.h>

namespace {

// Digits with the lower-case bit off; OR-ing 0x20 makes "x" output and
// leaves '0'-'9' unchanged.
constexpr char digits[] = "0123456789ABCDEF";

unsigned int digit_value(char c)
{
	return isdigit(c) ? c - '0' : tolower(c) - 'a' + 10;
}

// Base 0 and the "0x" prefix are settled before any digit is read.
const char *parse_prefix(const char *cp, unsigned int *base)
{
	if (*base == 0) {
		*base = 10;
		if (cp[0] == '0') {
			*base = 8;
			cp++;
			if (toupper(cp[0]) == 'X' && isxdigit(cp[1])) {
				cp++;
				*base = 16;
			}
		}
	} else if (*base == 16) {
		if (cp[0] == '0' && toupper(cp[1]) == 'X')
			cp += 2;
	}
	return cp;
}

// The accumulation wraps, as the simple parsers are defined to; the strict
// parsers refuse a wrapped value through *overflow.
unsigned long parse_unsigned(const char *cp, char **endp, unsigned int base, bool *overflow)
{
	unsigned long result = 0;
	unsigned int value;

	cp = parse_prefix(cp, &base);
	while (isxdigit(*cp) && (value = digit_value(*cp)) < base) {
		if (__builtin_mul_overflow(result, base, &result) |
		    __builtin_add_overflow(result, value, &result))
			*overflow = true;
		cp++;
	}
	if (endp)
		*endp = const_cast<char *>(cp);
	return result;
}

// Whole string, or the whole string less one final newline.
int parse_strict(const char *cp, unsigned int base, unsigned long *res)
{
	size_t len = strlen(cp);
	char *tail;
	bool overflow = false;

	if (len == 0)
		return -EINVAL;
	unsigned long val = parse_unsigned(cp, &tail, base, &overflow);
	if (overflow)
		return -EINVAL;
	if (*tail == '\0' || (*tail == '\n' && (size_t)(tail - cp) + 1 == len)) {
		*res = val;
		return 0;
	}
	return -EINVAL;
}

int parse_strict_signed(const char *cp, unsigned int base, long *res)
{
	unsigned long val;
	*res = 0;
	if (*cp == '-') {
		if (int err = parse_strict(cp + 1, base, &val); err < 0)
			return err;
		if (val > (unsigned long)LONG_MAX + 1)
			return -EINVAL;
		*res = (long)(0 - val);
		return 0;
	}
	if (int err = parse_strict(cp, base, &val); err < 0)
		return err;
	if (val > (unsigned long)LONG_MAX)
		return -EINVAL;
	*res = (long)val;
	return 0;
}

} // namespace

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	bool overflow = false;
	return parse_unsigned(cp, endp, base, &overflow);
}
EXPORT_SYMBOL(simple_strtoul);

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoul(cp, endp, base);
}
EXPORT_SYMBOL(simple_strtoull);

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return (long)(0 - simple_strtoul(cp + 1, endp, base));
	return (long)simple_strtoul(cp, endp, base);
}
EXPORT_SYMBOL(simple_strtol);

int strict_strtoul(const char *cp, unsigned int base, unsigned long *res)
{
	*res = 0;
	return parse_strict(cp, base, res);
}
EXPORT_SYMBOL(strict_strtoul);

int strict_strtoull(const char *cp, unsigned int base, unsigned long long *res)
{
	unsigned long val;
	*res = 0;
	int err = parse_strict(cp, base, &val);
	if (!err)
		*res = val;
	return err;
}
EXPORT_SYMBOL(strict_strtoull);

int strict_strtol(const char *cp, unsigned int base, long *res)
{
	return parse_strict_signed(cp, base, res);
}
EXPORT_SYMBOL(strict_strtol);

int strict_strtoll(const char *cp, unsigned int base, long long *res)
{
	long val;
	int err = parse_strict_signed(cp, base, &val);
	*res = err ? 0 : val;
	return err;
}
EXPORT_SYMBOL(strict_strtoll);

namespace {

enum : unsigned int {
	ZEROPAD = 0x01,
	SIGN = 0x02,
	PLUS = 0x04,
	SPACE = 0x08,
	LEFT = 0x10,
	SPECIAL = 0x40, // alternate form: "0" or "0x"
	SMALL = 0x20,   // lower-case hex; the bit OR-ed into each digit
};

// Output cursor. Characters past the end are counted but not stored, so
// one pass both fills the buffer and measures the whole output.
struct sink {
	char *buf;
	size_t cap;
	size_t pos;

	void put(char c)
	{
		if (pos < cap)
			buf[pos] = c;
		pos++;
	}
	void fill(char c, long n)
	{
		for (; n > 0; n--)
			put(c);
	}
};

// Five digits of q < 100000, least significant first, with no division:
// q's nibbles q0..q3 are weighted 1, 16, 256, 4096 and each weight is
// split into decimal places (16 = 10 + 6, 256 = 200 + 50 + 6,
// 4096 = 4000 + 90 + 6). x * 0xcd >> 11 is x / 10 for x < 1029 and
// x * 0xd >> 7 is x / 10 for x < 69; the accumulators stay below those.
char *put_dec_full(char *p, unsigned int q)
{
	unsigned int d3 = q >> 12, d2 = (q >> 8) & 0xf, d1 = (q >> 4) & 0xf;
	unsigned int d0 = 6 * (d3 + d2 + d1) + (q & 0xf);

	q = (d0 * 0xcd) >> 11;
	*p++ = (d0 - 10 * q) + '0';
	d1 = q + 9 * d3 + 5 * d2 + d1;
	q = (d1 * 0xcd) >> 11;
	*p++ = (d1 - 10 * q) + '0';
	d2 = q + 2 * d2;
	q = (d2 * 0xd) >> 7;
	*p++ = (d2 - 10 * q) + '0';
	d3 = q + 4 * d3;
	q = (d3 * 0xcd) >> 11;
	*p++ = (d3 - 10 * q) + '0';
	*p++ = q + '0';
	return p;
}

// The same for the most significant group, without its leading zeros.
char *put_dec_trunc(char *p, unsigned int q)
{
	unsigned int d3 = q >> 12, d2 = (q >> 8) & 0xf, d1 = (q >> 4) & 0xf;
	unsigned int d0 = 6 * (d3 + d2 + d1) + (q & 0xf);

	q = (d0 * 0xcd) >> 11;
	*p++ = (d0 - 10 * q) + '0';
	d1 = q + 9 * d3 + 5 * d2 + d1;
	if (d1 == 0)
		return p;
	q = (d1 * 0xcd) >> 11;
	*p++ = (d1 - 10 * q) + '0';
	d2 = q + 2 * d2;
	if (d2 == 0 && d3 == 0)
		return p;
	q = (d2 * 0xd) >> 7;
	*p++ = (d2 - 10 * q) + '0';
	d3 = q + 4 * d3;
	if (d3 == 0)
		return p;
	q = (d3 * 0xcd) >> 11;
	*p++ = (d3 - 10 * q) + '0';
	if (q != 0)
		*p++ = q + '0';
	return p;
}

// One 64-bit division per five digits, not one per digit.
char *put_dec(char *p, unsigned long long num)
{
	while (num >= 100000) {
		unsigned int rem = num % 100000;
		num /= 100000;
		p = put_dec_full(p, rem);
	}
	return put_dec_trunc(p, num);
}

void format_number(sink &out, unsigned long long num, int base, int width, int precision,
		   unsigned int flags)
{
	char tmp[24]; // 22 octal digits of 2^64 - 1, or 20 decimal ones
	const char locase = flags & SMALL;
	char sign = 0;
	long size = width;
	long prec = precision;

	if (flags & LEFT)
		flags &= ~ZEROPAD;
	if (flags & SIGN) {
		if ((long long)num < 0) {
			sign = '-';
			num = 0 - num;
			size--;
		} else if (flags & PLUS) {
			sign = '+';
			size--;
		} else if (flags & SPACE) {
			sign = ' ';
			size--;
		}
	}
	const bool prefix = (flags & SPECIAL) && base != 10;
	if (prefix)
		size -= base == 16 ? 2 : 1;

	long n = 0;
	if (num == 0) {
		tmp[n++] = '0';
	} else if (base != 10) {
		const int shift = base == 16 ? 4 : 3;
		const unsigned int mask = base - 1;
		do {
			tmp[n++] = digits[num & mask] | locase;
			num >>= shift;
		} while (num);
	} else {
		n = put_dec(tmp, num) - tmp;
	}

	if (n > prec)
		prec = n;
	size -= prec;
	if (!(flags & (ZEROPAD | LEFT))) {
		out.fill(' ', size);
		size = 0;
	}
	if (sign)
		out.put(sign);
	if (prefix) {
		out.put('0');
		if (base == 16)
			out.put('X' | locase);
	}
	if (!(flags & LEFT)) {
		out.fill((flags & ZEROPAD) ? '0' : ' ', size);
		size = 0;
	}
	out.fill('0', prec - n);
	while (--n >= 0)
		out.put(tmp[n]);
	out.fill(' ', size);
}

void format_string(sink &out, const char *s, int width, int precision, unsigned int flags)
{
	// The first page is never mapped: such a pointer is a missing string.
	if ((unsigned long)s < 4096)
		s = "<NULL>";
	long len = strnlen(s, precision < 0 ? (size_t)-1 : (size_t)precision);
	if (!(flags & LEFT))
		out.fill(' ', width - len);
	for (long i = 0; i < len; i++)
		out.put(s[i]);
	if (flags & LEFT)
		out.fill(' ', width - len);
}

// Widths and precisions beyond INT_MAX make no sense; they saturate
// rather than overflow.
int skip_atoi(const char **s)
{
	long i = 0;
	while (isdigit(**s)) {
		if (i < INT_MAX)
			i = i * 10 + (**s - '0');
		(*s)++;
	}
	return i > INT_MAX ? INT_MAX : (int)i;
}

// What stands between a '%' and its conversion letter.
struct conversion_spec {
	unsigned int flags;
	int width, precision, qualifier;
};

// Reads the flags, width, precision and length qualifier after the '%' at
// *fmt (a '*' takes an int from *ap), leaving *fmt on the conversion.
conversion_spec read_conversion_spec(const char **fmt, va_list *ap)
{
	conversion_spec spec = {0, -1, -1, -1};
	for (bool more = true; more;) {
		switch (*++*fmt) {
		case '-': spec.flags |= LEFT; break;
		case '+': spec.flags |= PLUS; break;
		case ' ': spec.flags |= SPACE; break;
		case '#': spec.flags |= SPECIAL; break;
		case '0': spec.flags |= ZEROPAD; break;
		default: more = false; break;
		}
	}
	if (isdigit(**fmt)) {
		spec.width = skip_atoi(fmt);
	} else if (**fmt == '*') {
		++*fmt;
		spec.width = va_arg(*ap, int);
		if (spec.width < 0) {
			spec.flags |= LEFT;
			spec.width = spec.width < -INT_MAX ? INT_MAX : -spec.width;
		}
	}
	if (**fmt == '.') {
		++*fmt;
		spec.precision = 0;
		if (isdigit(**fmt)) {
			spec.precision = skip_atoi(fmt);
		} else if (**fmt == '*') {
			++*fmt;
			spec.precision = va_arg(*ap, int);
		}
		if (spec.precision < 0)
			spec.precision = 0;
	}
	const char q = **fmt;
	if (q == 'h' || q == 'l' || q == 'L' || q == 'Z' || q == 'z' || q == 't') {
		spec.qualifier = *(*fmt)++;
		if (spec.qualifier == 'l' && **fmt == 'l') {
			spec.qualifier = 'L';
			++*fmt;
		}
	}
	return spec;
}

// The integer argument of an integer conversion, by its length qualifier;
// a signed short or int is widened with its sign.
unsigned long long integer_arg(va_list *ap, int qualifier, unsigned int flags)
{
	switch (qualifier) {
	case 'L':
		return va_arg(*ap, unsigned long long);
	case 'l':
		return va_arg(*ap, unsigned long);
	case 'Z':
	case 'z':
		return va_arg(*ap, size_t);
	case 't':
		return va_arg(*ap, ptrdiff_t);
	case 'h': {
		unsigned long long num = (unsigned short)va_arg(*ap, int);
		if (flags & SIGN)
			num = (long long)(short)num;
		return num;
	}
	default:
		if (flags & SIGN)
			return (long long)va_arg(*ap, int);
		return va_arg(*ap, unsigned int);
	}
}

// "%p" and its forms: "%pF" and "%pS" print the symbol, any other the
// address in hex. Letters after the "p" are consumed, known or not.
void format_pointer(sink &out, const char **fmt, void *ptr, conversion_spec spec)
{
	if ((*fmt)[1] == 'F' || (*fmt)[1] == 'S') {
		char sym[KSYM_SYMBOL_LEN];
		sprint_symbol(sym, (unsigned long)ptr);
		format_string(out, sym, spec.width, spec.precision, spec.flags);
	} else {
		if (spec.width == -1) {
			spec.width = 2 * sizeof(void *);
			spec.flags |= ZEROPAD;
		}
		format_number(out, (unsigned long)ptr, 16, spec.width, spec.precision, spec.flags | SMALL);
	}
	while (isalnum((*fmt)[1]))
		(*fmt)++;
}

// The length qualifier of a scan conversion at *fmt ("hh" is 'H', "ll"
// 'L'), *fmt moved past it; -1 without one.
int read_scan_qualifier(const char **fmt)
{
	const char q = **fmt;
	if (q != 'h' && q != 'l' && q != 'L' && q != 'Z' && q != 'z')
		return -1;
	int qualifier = *(*fmt)++;
	if (qualifier == **fmt) {
		if (qualifier == 'h') {
			qualifier = 'H';
			(*fmt)++;
		} else if (qualifier == 'l') {
			qualifier = 'L';
			(*fmt)++;
		}
	}
	return qualifier;
}

// Whether str starts a number in base (0: decimal digits, the prefix
// decided by the conversion), after a '-' for a signed conversion.
bool integer_starts(const char *str, unsigned int base, bool is_sign)
{
	char digit = *str;
	if (is_sign && digit == '-')
		digit = str[1];
	return digit && !(base == 16 && !isxdigit(digit)) && !(base == 10 && !isdigit(digit)) &&
	       !(base == 8 && (!isdigit(digit) || digit > '7')) && !(base == 0 && !isdigit(digit));
}

// Converts the number at str and stores it through the next argument, a
// pointer to the type the qualifier names; *next is where it ended.
void store_integer(va_list *ap, int qualifier, bool is_sign, const char *str, char **next, unsigned int base)
{
	switch (qualifier) {
	case 'H':
		if (is_sign)
			*va_arg(*ap, signed char *) = simple_strtol(str, next, base);
		else
			*va_arg(*ap, unsigned char *) = simple_strtoul(str, next, base);
		break;
	case 'h':
		if (is_sign)
			*va_arg(*ap, short *) = simple_strtol(str, next, base);
		else
			*va_arg(*ap, unsigned short *) = simple_strtoul(str, next, base);
		break;
	case 'l':
		if (is_sign)
			*va_arg(*ap, long *) = simple_strtol(str, next, base);
		else
			*va_arg(*ap, unsigned long *) = simple_strtoull(str, next, base);
		break;
	case 'L':
		if (is_sign)
			*va_arg(*ap, long long *) = simple_strtol(str, next, base);
		else
			*va_arg(*ap, unsigned long long *) = simple_strtoull(str, next, base);
		break;
	case 'Z':
	case 'z':
		*va_arg(*ap, size_t *) = simple_strtoul(str, next, base);
		break;
	default:
		if (is_sign)
			*va_arg(*ap, int *) = simple_strtol(str, next, base);
		else
			*va_arg(*ap, unsigned int *) = simple_strtoul(str, next, base);
		break;
	}
}

} // namespace

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	// Sizes from 2^31 up are a caller's wrapped subtraction, not a
	// buffer; 0x7fffffff is what vsprintf passes for "no bound".
	if (WARN_ON_ONCE((int)size < 0))
		return 0;

	sink out{buf, size, 0};
	// A buffer near the top of the address space ends there.
	if ((uintptr_t)buf + size < (uintptr_t)buf)
		out.cap = UINTPTR_MAX - (uintptr_t)buf;
	// The phases take the arguments through one list of this frame's.
	va_list ap;
	va_copy(ap, args);

	for (; *fmt; ++fmt) {
		if (*fmt != '%') {
			out.put(*fmt);
			continue;
		}
		conversion_spec spec = read_conversion_spec(&fmt, &ap);
		int base = 10;
		switch (*fmt) {
		case 'c': {
			if (!(spec.flags & LEFT))
				out.fill(' ', (long)spec.width - 1);
			out.put((unsigned char)va_arg(ap, int));
			if (spec.flags & LEFT)
				out.fill(' ', (long)spec.width - 1);
			continue;
		}
		case 's':
			format_string(out, va_arg(ap, const char *), spec.width, spec.precision, spec.flags);
			continue;
		case 'p':
			format_pointer(out, &fmt, va_arg(ap, void *), spec);
			continue;
		case 'n':
			if (spec.qualifier == 'l' || spec.qualifier == 'z' || spec.qualifier == 'Z')
				*va_arg(ap, long *) = out.pos;
			else
				*va_arg(ap, int *) = out.pos;
			continue;
		case '%':
			out.put('%');
			continue;
		case 'o':
			base = 8;
			break;
		case 'x':
			spec.flags |= SMALL;
			[[fallthrough]];
		case 'X':
			base = 16;
			break;
		case 'd':
		case 'i':
			spec.flags |= SIGN;
			break;
		case 'u':
			break;
		default:
			out.put('%');
			if (!*fmt)
				goto done;
			out.put(*fmt);
			continue;
		}
		format_number(out, integer_arg(&ap, spec.qualifier, spec.flags), base, spec.width, spec.precision,
			      spec.flags);
	}
done:
	va_end(ap);
	if (size > 0) {
		if (out.pos < out.cap)
			buf[out.pos] = '\0';
		else
			buf[out.cap - 1] = '\0';
	}
	return out.pos;
}
EXPORT_SYMBOL(vsnprintf);

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	// Nothing fits in no room: without this, size - 1 below would be -1.
	if (size == 0)
		return 0;
	int r = vsnprintf(buf, size, fmt, args);
	return (size_t)(long)r >= size ? (int)(size - 1) : r;
}
EXPORT_SYMBOL(vscnprintf);

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return r;
}
EXPORT_SYMBOL(snprintf);

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return r;
}
EXPORT_SYMBOL(scnprintf);

int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, INT_MAX, fmt, args);
}
EXPORT_SYMBOL(vsprintf);

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return r;
}
EXPORT_SYMBOL(sprintf);

char *kvasprintf(gfp_t gfp, const char *fmt, va_list args)
{
	va_list measure;
	va_copy(measure, args);
	int len = vsnprintf(nullptr, 0, fmt, measure);
	va_end(measure);

	char *p = static_cast<char *>(kmalloc(len + 1, gfp));
	if (!p)
		return nullptr;
	vsnprintf(p, len + 1, fmt, args);
	return p;
}
EXPORT_SYMBOL(kvasprintf);

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	char *p = kvasprintf(gfp, fmt, args);
	va_end(args);
	return p;
}
EXPORT_SYMBOL(kasprintf);

int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;
	// The phases take the arguments through one list of this frame's.
	va_list ap;
	va_copy(ap, args);

	while (*fmt && *str) {
		// White space in the format matches any amount, none included.
		if (isspace(*fmt)) {
			while (isspace(*fmt))
				++fmt;
			while (isspace(*str))
				++str;
		}
		if (*fmt != '%' && *fmt) {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		if (!*fmt)
			break;
		++fmt;

		// A suppressed conversion skips one word of input.
		if (*fmt == '*') {
			while (!isspace(*fmt) && *fmt)
				fmt++;
			while (!isspace(*str) && *str)
				str++;
			continue;
		}

		int width = -1;
		if (isdigit(*fmt))
			width = skip_atoi(&fmt);

		int qualifier = read_scan_qualifier(&fmt);
		if (!*fmt || !*str)
			break;

		unsigned int base = 10;
		bool is_sign = false;
		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(ap, char *);
			if (width == -1)
				width = 1;
			do {
				*s++ = *str++;
			} while (--width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(ap, char *);
			if (width == -1)
				width = INT_MAX;
			while (isspace(*str))
				str++;
			while (*str && !isspace(*str) && width-- > 0)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case 'n':
			*va_arg(ap, int *) = str - buf;
			continue;
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			[[fallthrough]];
		case 'd':
			is_sign = true;
			break;
		case 'u':
			break;
		case '%':
			if (*str != '%')
				goto out;
			str++;
			continue;
		default:
			goto out;
		}

		while (isspace(*str))
			str++;
		if (!integer_starts(str, base, is_sign))
			break;

		char *next;
		store_integer(&ap, qualifier, is_sign, str, &next, base);
		num++;
		str = next;
	}

	// A "%n" right after the last conversion still reports the count.
	if (fmt[0] == '%' && fmt[1] == 'n')
		*va_arg(ap, int *) = str - buf;
out:
	va_end(ap);
	return num;
}
EXPORT_SYMBOL(vsscanf);

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vsscanf(buf, fmt, args);
	va_end(args);
	return r;
}
EXPORT_SYMBOL(sscanf);
