// Names of plain ISO records: the translated form and the Acorn one.
#include "isofs.h"
#include <quarn/kernel.h>
#include <quarn/string.h>

// Turns a record's raw name into the shown one, lowercased and without a closing version 1, so
// "README.TXT;1" gives "readme.txt" and length 10; isofs_acorn_name starts from that result and
// adjusts it from the 32 Acorn bytes after the name.
extern "C" int isofs_normal_name_map(const u8 *old, int len, char *out)
{
	int i;
	for (i = 0; i < len; i++) {
		unsigned char c = old[i];
		if (!c)
			break;
		if (c >= 'A' && c <= 'Z')
			c |= 0x20;
		// Drop the version: a trailing ".;1" or ";1".
		if (c == '.' && i == len - 3 && old[i + 1] == ';' && old[i + 2] == '1')
			break;
		if (c == ';' && i == len - 2 && old[i + 1] == '1')
			break;
		if (c == ';' || c == '/')
			c = '.';
		out[i] = (char)c;
	}
	return i;
}

extern "C" int isofs_acorn_name(const u8 *de, int len, char *out, struct inode *inode)
{
	int std = ISO_REC_NAME + len;
	if (std & 1)
		std++;
	int i = isofs_normal_name_map(de + ISO_REC_NAME, len, out);
	if (de[ISO_REC_LENGTH] - std != 32)
		return i;
	const u8 *chr = de + std;
	if (strncmp((const char *)chr, "ARCHIMEDES", 10))
		return i;
	if ((chr[19] & 1) && out[0] == '_')
		out[0] = '!';
	if (!(iso_rec_flags(ISOFS_SB(inode->i_sb), de) & ISO_FLAG_DIRECTORY) && chr[13] == 0xff &&
	    (chr[12] & 0xf0) == 0xf0) {
		out[i] = ',';
		// With chr[12] 0xff and chr[11] 0xfb the suffix is ",ffb"; the size 4 covers three digits
		// and the null, which i does not count.
		snprintf(out + i + 1, 4, "%3.3x", ((chr[12] & 0xf) << 8) | chr[11]);
		i += 4;
	}
	return i;
}
