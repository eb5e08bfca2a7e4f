// Joliet names: big-endian UTF-16 in the supplementary descriptor's tree.
#include "isofs.h"
#include <quarn/nls.h>

// Each character through the table, '?' where it has no byte; at most
// 255 bytes out, a 0 character ends the name.
static int uni16_to_x8(u8 *ascii, const u8 *uni, int len, struct nls_table *nls)
{
	u8 *op = ascii;
	for (int i = 0; i < len; i++) {
		nls_wchar_t ch = (nls_wchar_t)(uni[2 * i] << 8 | uni[2 * i + 1]);
		if (!ch)
			break;
		int llen = nls->unicode_to_bytes(ch, op, 6);
		if (llen > 0)
			op += llen;
		else
			*op++ = '?';
	}
	*op = 0;
	return (int)(op - ascii);
}

// As UTF-8: every byte written counts against the 4096.
static int uni16_to_utf8(u8 *out, const u8 *uni, int len)
{
	u8 *op = out;
	int room = 4096;
	for (int i = 0; i < len && room > 0; i++) {
		nls_wchar_t ch = (nls_wchar_t)(uni[2 * i] << 8 | uni[2 * i + 1]);
		if (!ch)
			break;
		if (ch < 0x80) {
			*op++ = (u8)ch;
			room--;
			continue;
		}
		int n = utf8_wctomb(op, ch, room);
		if (n <= 0)
			break;
		op += n;
		room -= n;
	}
	return (int)(op - out);
}

extern "C" int isofs_joliet_name(const u8 *de, char *outname, struct inode *inode)
{
	struct isofs_mount_info *sbi = ISOFS_SB(inode->i_sb);
	const u8 *name = de + ISO_REC_NAME;
	// A name of 255 bytes holds 127 characters and the output fits in 1024.
	int chars = de[ISO_REC_NAME_LEN] / 2;
	int len = sbi->utf8 ? uni16_to_utf8((u8 *)outname, name, chars)
			    : uni16_to_x8((u8 *)outname, name, chars, sbi->joliet_charset);
	if (len > 2 && outname[len - 2] == ';' && outname[len - 1] == '1')
		len -= 2;
	while (len >= 2 && outname[len - 1] == '.')
		len--;
	return len;
}
