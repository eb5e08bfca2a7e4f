// Local socket names: the checks on an address a program binds or
// connects to, the bucket of an abstract name, the names automatic binding
// makes, and the text /proc/net/unix shows for a name.
#include "af_unix.h"
#include <quarn/checksum.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/string.h>

u32 local_name_bucket(const struct sockaddr_un *sunaddr, int len)
{
	u32 h = csum_partial(sunaddr, len, 0);
	h ^= h >> 16;
	h ^= h >> 8;
	return h & 255;
}

int local_check_name(struct sockaddr_un *sunaddr, int len, u32 *hashp)
{
	if (len <= (int)sizeof(short) || len > (int)sizeof(*sunaddr))
		return -EINVAL;
	if (sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	if (sunaddr->sun_path[0]) {
		// The copy holds 128 bytes, so this stays inside it.
		((char *)sunaddr)[len] = 0;
		return (int)strlen(sunaddr->sun_path) + 1 + (int)sizeof(short);
	}
	*hashp = local_name_bucket(sunaddr, len);
	return len;
}

void local_auto_name_fill(struct local_name *addr, u32 n)
{
	addr->name.sun_family = AF_UNIX;
	addr->name.sun_path[0] = 0;
	snprintf(addr->name.sun_path + 1, 6, "%05x", n & 0xFFFFF);
	addr->name_len = 1 + 5 + (int)sizeof(short);
}

int local_name_shown(const struct local_name *n, const char **text, bool *abstract)
{
	int len = n->name_len - (int)sizeof(short);
	const char *p = n->name.sun_path;
	*abstract = p[0] == '\0';
	if (*abstract) {
		p++;
		len--;
	} else if (len > 0 && p[len - 1] == '\0') {
		len--;
	}
	*text = p;
	return len;
}
