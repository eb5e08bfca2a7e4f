#pragma once
// The vfat type's name rules, apart for tests: user names to UTF-16 and
// the 8.3 alias of a long name.
#include <quarn/fat_fs.h>
#include <quarn/nls.h>

// Whether an 11-byte name exists in the directory the alias is made for.
typedef bool (*vfat_name_exists_t)(void *ctx, const unsigned char *name);

struct vfat_alias_request {
	struct nls_table *disk_codepage;
	unsigned short shortname;
	bool numeric_tail;
	unsigned long tick; // the time source of the hexadecimal tail
	vfat_name_exists_t exists;
	void *ctx;
};

// Results of vfat_create_shortname besides errors.
enum { VFAT_LONG_AND_ALIAS = 0, VFAT_SHORT_ONLY = 1 };

EXTERN_C_BEGIN
// The alias in name_res and the case flags in *lcase; VFAT_SHORT_ONLY,
// VFAT_LONG_AND_ALIAS, -EINVAL or -EEXIST.
int vfat_create_shortname(const struct vfat_alias_request *req, const u16 *uname, int ulen,
			  unsigned char *name_res, unsigned char *lcase);
// The name without its trailing dots.
unsigned vfat_len_without_dots(const unsigned char *name, unsigned len);
// The user name as UTF-16 in out (room for 4096 bytes, padded to whole
// slots); *len the characters, *padded_len with the padding. 0, -EINVAL or
// -ENAMETOOLONG.
int vfat_name_to_utf16(const unsigned char *name, int len, u16 *out, int *ulen, int *padded_len, int utf8,
		       int escape, struct nls_table *nls);
EXTERN_C_END
