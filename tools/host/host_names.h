#pragma once
// Host builds link the kernel's own routines next to the C library, so the
// kernel's names that the C library also defines are renamed here; the
// system headers are read first so that their declarations keep the
// library's names. Force-included into every host-built file.
#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <cstdarg>
#include <string>
#include <vector>
#include <map>
#include <set>
#include <algorithm>
#include <random>
#include <functional>
#include <iostream>
#include <sstream>
#include <gtest/gtest.h>
#endif
#include <sys/types.h>
#include <sched.h>
// The kernel defines its own clone flags.
#undef CLONE_IO
// The kernel defines its own file modes and open flags.
#include <sys/stat.h>
#include <fcntl.h>
#undef S_IFMT
#undef S_IFIFO
#undef S_IFCHR
#undef S_IFDIR
#undef S_IFBLK
#undef S_IFREG
#undef S_IFLNK
#undef S_IFSOCK
#undef S_ISUID
#undef S_ISGID
#undef S_ISVTX
#undef S_IRWXU
#undef S_IRUSR
#undef S_IWUSR
#undef S_IXUSR
#undef S_IRWXG
#undef S_IRGRP
#undef S_IWGRP
#undef S_IXGRP
#undef S_IRWXO
#undef S_IROTH
#undef S_IWOTH
#undef S_IXOTH
#undef S_ISREG
#undef S_ISDIR
#undef S_ISCHR
#undef S_ISBLK
#undef S_ISFIFO
#undef S_ISLNK
#undef S_ISSOCK
#undef O_ACCMODE
#undef O_RDONLY
#undef O_WRONLY
#undef O_RDWR
#undef O_CREAT
#undef O_EXCL
#undef O_NOCTTY
#undef O_TRUNC
#undef O_APPEND
#undef O_NONBLOCK
#undef O_NDELAY
#undef O_SYNC
#undef FASYNC
#undef O_DIRECT
#undef O_LARGEFILE
#undef O_DIRECTORY
#undef O_NOFOLLOW
#undef O_NOATIME
#undef O_CLOEXEC

// The C library has its own attribute and directory records, and
// macros for three of the time fields.
#include <dirent.h>
#undef st_atime
#undef st_mtime
#undef st_ctime
#define stat kern_stat
#define dirent kern_dirent
#define dirent64 kern_dirent64

// The C library has its own segment record, of the same layout.
#define iovec kern_iovec

#define memcpy kern_memcpy
#define memmove kern_memmove
#define memset kern_memset
#define memcmp kern_memcmp
#define memchr kern_memchr
#define memscan kern_memscan
#define strlen kern_strlen
#define strnlen kern_strnlen
#define strcpy kern_strcpy
#define strncpy kern_strncpy
#define strlcpy kern_strlcpy
#define strcat kern_strcat
#define strncat kern_strncat
#define strlcat kern_strlcat
#define strcmp kern_strcmp
#define strncmp kern_strncmp
#define strcasecmp kern_strcasecmp
#define strncasecmp kern_strncasecmp
#define strchr kern_strchr
#define strrchr kern_strrchr
#define strnchr kern_strnchr
#define strstr kern_strstr
#define strpbrk kern_strpbrk
#define strsep kern_strsep
#define strspn kern_strspn
#define strcspn kern_strcspn
#define strdup kern_strdup
#define strndup kern_strndup
#define sprintf kern_sprintf
#define snprintf kern_snprintf
#define vsprintf kern_vsprintf
#define vsnprintf kern_vsnprintf
#define scnprintf kern_scnprintf
#define vscnprintf kern_vscnprintf
#define sscanf kern_sscanf
#define vsscanf kern_vsscanf
#define isalnum kern_isalnum
#define isalpha kern_isalpha
#define iscntrl kern_iscntrl
#define isdigit kern_isdigit
#define isgraph kern_isgraph
#define islower kern_islower
#define isprint kern_isprint
#define ispunct kern_ispunct
#define isspace kern_isspace
#define isupper kern_isupper
#define isxdigit kern_isxdigit
#define isascii kern_isascii
#define toascii kern_toascii
#define tolower kern_tolower
#define toupper kern_toupper
#define bsearch kern_bsearch
#define qsort kern_qsort
#define ffs kern_ffs
#define mktime kern_mktime
#define sched_param kern_sched_param
#define sched_setscheduler kern_sched_setscheduler
#define sched_setaffinity kern_sched_setaffinity
#define sched_getaffinity kern_sched_getaffinity
#define sched_yield kern_sched_yield

// The usage records and the usage call.
#define rusage kern_rusage
#define tms kern_tms
#define getrusage kern_getrusage
