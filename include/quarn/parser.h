#pragma once
// Matching option words ("uid=100", "mode=%o") against a table of
// patterns, and reading the matched parts.
#include <quarn/compiler.h>

// A table ends with an entry whose pattern is null; that entry matches
// anything, so its token is the "unknown option" result.
struct match_token {
	int token;
	const char *pattern;
};
typedef struct match_token match_table_t[];

enum { MAX_OPT_ARGS = 3 };

// One matched part of the text: [from, to).
typedef struct {
	char *from;
	char *to;
} substring_t;

EXTERN_C_BEGIN
int match_token(char *s, const match_table_t table, substring_t args[MAX_OPT_ARGS]);
[[nodiscard]] int match_int(substring_t *s, int *result);
[[nodiscard]] int match_octal(substring_t *s, int *result);
[[nodiscard]] int match_hex(substring_t *s, int *result);
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
char *match_strdup(const substring_t *s);
EXTERN_C_END
