#pragma once
// Small helpers every subsystem uses: bounds and alignment, number
// parsing and formatted text.
#include <quarn/compiler.h>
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
int vsscanf(const char *buf, const char *fmt, va_list args);
int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
EXTERN_C_END
