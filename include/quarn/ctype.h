#pragma once
// Character classes of ISO 8859-1, from one table of class bits. No locale:
// the formatter, the parsers and the case-insensitive comparisons all use
// this table, so they agree on what a letter or a space is.
#include <quarn/compiler.h>

#define _U 0x01  // upper case letter
#define _L 0x02  // lower case letter
#define _D 0x04  // decimal digit
#define _C 0x08  // control character
#define _P 0x10  // punctuation
#define _S 0x20  // white space
#define _X 0x40  // hexadecimal letter
#define _SP 0x80 // hard space (0x20 and 0xa0)

EXTERN_C_BEGIN
extern const unsigned char _ctype[256];
EXTERN_C_END

static inline unsigned char __ismask(int c) { return _ctype[(unsigned char)c]; }

static inline int isalnum(int c) { return (__ismask(c) & (_U | _L | _D)) != 0; }
static inline int isalpha(int c) { return (__ismask(c) & (_U | _L)) != 0; }
static inline int iscntrl(int c) { return (__ismask(c) & _C) != 0; }
static inline int isdigit(int c) { return (__ismask(c) & _D) != 0; }
static inline int isgraph(int c) { return (__ismask(c) & (_P | _U | _L | _D)) != 0; }
static inline int islower(int c) { return (__ismask(c) & _L) != 0; }
static inline int isprint(int c) { return (__ismask(c) & (_P | _U | _L | _D | _SP)) != 0; }
static inline int ispunct(int c) { return (__ismask(c) & _P) != 0; }
static inline int isspace(int c) { return (__ismask(c) & _S) != 0; }
static inline int isupper(int c) { return (__ismask(c) & _U) != 0; }
static inline int isxdigit(int c) { return (__ismask(c) & (_D | _X)) != 0; }
static inline int isascii(int c) { return (unsigned char)c <= 0x7f; }
static inline int toascii(int c) { return (unsigned char)c & 0x7f; }

// Case folding moves by 32 within Latin-1: A-Z and the capitals 0xc0-0xde
// (0xd7, the multiplication sign, is punctuation and stays).
static inline unsigned char __tolower(unsigned char c) { return isupper(c) ? c + 32 : c; }
static inline unsigned char __toupper(unsigned char c) { return islower(c) ? c - 32 : c; }
static inline int tolower(int c) { return __tolower((unsigned char)c); }
static inline int toupper(int c) { return __toupper((unsigned char)c); }
