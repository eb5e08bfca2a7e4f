#pragma once
// Small helpers every subsystem uses: bounds and alignment, number
// parsing, formatted text, option parsing and a few numeric routines.
#include <quarn/compiler.h>
#include <quarn/gfp.h>
#include <stdarg.h>
#include <limits.h>

#define min(x, y)                      \
	({                             \
		auto __x = (x);        \
		auto __y = (y);        \
		static_assert(__is_same(decltype(__x), decltype(__y)), \
			      "min of different types: use min_t"); \
		__x < __y ? __x : __y; \
	})
#define max(x, y)                      \
	({                             \
		auto __x = (x);        \
		auto __y = (y);        \
		static_assert(__is_same(decltype(__x), decltype(__y)), \
			      "max of different types: use max_t"); \
		__x > __y ? __x : __y; \
	})
#define min_t(type, x, y)              \
	({                             \
		type __x = (x);        \
		type __y = (y);        \
		__x < __y ? __x : __y; \
	})
#define max_t(type, x, y)              \
	({                             \
		type __x = (x);        \
		type __y = (y);        \
		__x > __y ? __x : __y; \
	})
#define clamp(val, lo, hi) min(max(val, lo), hi)
#define clamp_t(type, val, lo, hi) min_t(type, max_t(type, val, lo), hi)

#define ALIGN(x, a) (((x) + ((__typeof__(x))(a) - 1)) & ~((__typeof__(x))(a) - 1))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))

EXTERN_C_BEGIN

// Number parsing. The simple parsers take base 0 (prefix decides), 8, 10
// or 16, wrap silently and report where they stopped; the strict ones
// accept only a whole string (one trailing newline allowed) and return 0
// or -EINVAL, leaving 0 in *res on refusal.
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
[[nodiscard]] int strict_strtoul(const char *cp, unsigned int base, unsigned long *res);
[[nodiscard]] int strict_strtol(const char *cp, unsigned int base, long *res);
[[nodiscard]] int strict_strtoull(const char *cp, unsigned int base, unsigned long long *res);
[[nodiscard]] int strict_strtoll(const char *cp, unsigned int base, long long *res);

// Formatted text. vsnprintf returns the length the whole output needs;
// the "c" forms return what was stored. None writes past buf + size.
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vsprintf(char *buf, const char *fmt, va_list args);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
int vsscanf(const char *buf, const char *fmt, va_list args);
int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));

enum {
	DUMP_PREFIX_NONE = 0,
	DUMP_PREFIX_ADDRESS = 1,
	DUMP_PREFIX_OFFSET = 2,
};
void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize,
			char *linebuf, size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);
void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len);

// Option strings: integers, integer lists with ranges, sizes with K/M/G.
int get_option(char **str, int *pint);
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);

unsigned int bcd2bin(unsigned char val);
unsigned char bin2bcd(unsigned int val);
unsigned long int_sqrt(unsigned long x);
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
// x / k for 32-bit x is (x * reciprocal_value(k)) >> 32; k must not be 0.
u32 reciprocal_value(u32 k);

// Fast pseudo-random numbers from this processor's own generator: cheap
// and unpredictable enough for hashing and jitter, never for keys.
u32 random32(void);
// Stirs entropy into every processor's generator.
void srandom32(u32 entropy);

EXTERN_C_END

static inline u32 reciprocal_divide(u32 a, u32 r) { return (u32)(((u64)a * r) >> 32); }
