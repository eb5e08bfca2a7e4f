// The checks every node passes before the scan believes it.
#include "jffs2_nodes.h"
#include <quarn/crc32.h>
#include <quarn/string.h>

extern "C" u32 jffs2_crc(const void *p, size_t len) { return crc32_le(0, static_cast<const unsigned char *>(p), len); }

extern "C" u32 jffs2_header_crc(const struct jffs2_unknown_node *n)
{
	struct jffs2_unknown_node h = *n;
	h.nodetype |= JFFS2_ACCURATE_BIT;
	return jffs2_crc(&h, 8);
}

extern "C" int jffs2_check_header(const void *p, u32 room)
{
	struct jffs2_unknown_node n;
	if (room < sizeof(n))
		return JFFS2_NODE_BAD_HEADER;
	memcpy(&n, p, sizeof(n));
	if (n.magic != JFFS2_MAGIC_BITMASK || jffs2_header_crc(&n) != n.hdr_crc)
		return JFFS2_NODE_BAD_HEADER;
	if (n.totlen < sizeof(n) || n.totlen > room)
		return JFFS2_NODE_BAD_HEADER;
	if (!(n.nodetype & JFFS2_ACCURATE_BIT))
		return JFFS2_NODE_OBSOLETE;
	return JFFS2_NODE_OK;
}

// Also refuses the sizes that would take the reader past the node or the
// caller's buffer: a short node, stored data that is not the node's tail,
// an uncompressed node whose sizes differ, a range past 2^32.
extern "C" int jffs2_check_inode(const struct jffs2_raw_inode *ri)
{
	if (ri->totlen < JFFS2_INODE_SIZE)
		return JFFS2_NODE_BAD_NODE;
	if (jffs2_crc(ri, 60) != ri->node_crc)
		return JFFS2_NODE_BAD_NODE;
	if (ri->csize != ri->totlen - JFFS2_INODE_SIZE)
		return JFFS2_NODE_BAD_NODE;
	if (ri->compr == JFFS2_COMPR_NONE && ri->csize != ri->dsize)
		return JFFS2_NODE_BAD_NODE;
	if ((u64)ri->offset + ri->dsize > 0xFFFFFFFFull)
		return JFFS2_NODE_BAD_NODE;
	return JFFS2_NODE_OK;
}

extern "C" int jffs2_check_dirent(const struct jffs2_raw_dirent *rd)
{
	if (rd->totlen < JFFS2_DIRENT_SIZE || JFFS2_DIRENT_SIZE + (u32)rd->nsize > rd->totlen)
		return JFFS2_NODE_BAD_NODE;
	if (jffs2_crc(rd, 32) != rd->node_crc)
		return JFFS2_NODE_BAD_NODE;
	if (jffs2_crc(rd->name, rd->nsize) != rd->name_crc)
		return JFFS2_NODE_BAD_NODE;
	return JFFS2_NODE_OK;
}
