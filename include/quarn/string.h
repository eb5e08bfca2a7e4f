#pragma once
// Byte strings and byte areas: no locale, no allocation, no locking.
// Lengths are size_t. The block copy and fill routines are the
// processor's own (arch/x86/lib); copies into new memory are in
// <quarn/kstrdup.h>.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);

char *strcpy(char *dst, const char *src);
char *strcat(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
char *strncat(char *dst, const char *src, size_t n);
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);

int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t n);
int strnicmp(const char *a, const char *b, size_t n);
bool sysfs_streq(const char *a, const char *b);

char *strchr(const char *s, int c);
char *strnchr(const char *s, size_t n, int c);
char *strrchr(const char *s, int c);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t n);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *s, const char *set);
char *strsep(char **cursor, const char *delim);
char *strstr(const char *haystack, const char *needle);
void *memchr(const void *s, int c, size_t n);
void *memscan(void *s, int c, size_t n);
char *strstrip(char *s);
EXTERN_C_END
