// Images the host's mkfs.jffs2 makes, read node by node with our checks:
// every node passes them, also with its accurate bit cleared (then as
// obsolete), and the data of every inode node, zlib, rtime or stored,
// decodes to the bytes of the file it belongs to.
#include <gtest/gtest.h>
#include <quarn/string.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "../compr.h"
#include "../jffs2_nodes.h"

namespace {

// Runs during static initialisation, so the decompressors are registered before any test starts;
// the test asserts the result is 0 before it relies on them.
const int registry = jffs2_compressors_init();

// The same erase block size as the literal after -e in mkfs(): change both together, or the room
// worked out in read_image() is wrong.
constexpr u32 ERASE = 0x10000;

struct tree {
	std::string root;
	std::map<std::string, std::string> files; // path below the root → contents
};

// The temporary stream closes at the end of its statement, so the bytes are on disk before
// mkfs.jffs2 reads the tree.
void put(tree &t, const std::string &path, const std::string &data)
{
	std::ofstream(t.root + "/" + path, std::ios::binary) << data;
	t.files[path] = data;
}

tree make_tree()
{
	// mkdtemp() replaces the X's in place, so this has to be a writable array and not a string
	// literal.
	char dir[] = "/tmp/jffs2_images_XXXXXX";
	tree t{mkdtemp(dir), {}};
	std::string text;
	for (int i = 0; text.size() < 20000; i++)
		text += "node " + std::to_string(i) + " of a log on flash\n";
	// A fixed seed gives the same bytes on each run.
	std::mt19937 rnd(67);
	std::string noise(9000, 0);
	for (char &c : noise)
		c = (char)rnd();
	put(t, "text", text);
	put(t, "noise", noise);
	put(t, "empty", "");
	put(t, "one", "x");
	std::string sub = t.root + "/sub";
	// The directory has to be there before sub/page is put, since a stream doesn't create parent
	// directories.
	EXPECT_EQ(system(("mkdir " + sub + " && ln -s text " + t.root + "/link").c_str()), 0);
	put(t, "sub/page", std::string(4096, 'p'));
	return t;
}

std::vector<u8> mkfs(const tree &t, const std::string &options)
{
	// The image lies beside the root, not below it, so it never becomes part of the tree it is
	// made from.
	std::string img = t.root + ".img";
	std::string cmd = "mkfs.jffs2 -q -l -e 0x10000 " + options + " -d " + t.root + " -o " + img;
	EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
	std::ifstream in(img, std::ios::binary);
	std::vector<u8> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::remove(img.c_str());
	return data;
}

struct walk {
	std::map<u32, std::string> names; // ino → path
	std::map<u32, u32> parent;
	std::map<u32, std::vector<std::pair<u32, std::vector<u8>>>> data; // ino → (offset, bytes)
	std::map<u8, int> compr;
	int nodes = 0;
};

// Copies instead of casting, because a vector's bytes at pos need not be aligned for T. The caller
// makes sure sizeof(T) bytes are left.
template <typename T> T at(const std::vector<u8> &img, size_t pos)
{
	T v;
	memcpy(&v, img.data() + pos, sizeof(v));
	return v;
}

// A failed assertion leaves this function alone; read_image() still steps to the next node. The
// node check comes first because csize and dsize are used right after it.
void read_inode_node(const std::vector<u8> &img, size_t pos, walk &w)
{
	auto ri = at<struct jffs2_raw_inode>(img, pos);
	ASSERT_EQ(jffs2_check_inode(&ri), JFFS2_NODE_OK) << pos;
	const u8 *payload = img.data() + pos + JFFS2_INODE_SIZE;
	ASSERT_EQ(jffs2_crc(payload, ri.csize), ri.data_crc) << pos;
	std::vector<u8> out(ri.dsize, 0xAA);
	std::vector<u8> ws(jffs2_decompress_workspace_size());
	ASSERT_EQ(jffs2_decompress(ri.compr, payload, ri.csize, out.data(), ri.dsize, ws.data()), 0) << pos;
	w.compr[ri.compr]++;
	// Directories and symlinks are decoded and counted too, but their data has no entry in
	// tree::files to be compared with.
	if ((ri.mode & 0170000) == 0100000 && ri.dsize) // regular files
		w.data[ri.ino].push_back({ri.offset, out});
}

void read_dirent_node(const std::vector<u8> &img, size_t pos, walk &w)
{
	auto rd = at<struct jffs2_raw_dirent>(img, pos);
	// The name follows the fixed part: checked in place.
	ASSERT_EQ(jffs2_check_dirent(reinterpret_cast<const struct jffs2_raw_dirent *>(img.data() + pos)), JFFS2_NODE_OK)
		<< pos;
	std::string name(reinterpret_cast<const char *>(img.data() + pos + JFFS2_DIRENT_SIZE), rd.nsize);
	ASSERT_EQ(jffs2_crc(name.data(), rd.nsize), rd.name_crc) << pos;
	w.names[rd.ino] = name;
	w.parent[rd.ino] = rd.pino;
}

walk read_image(const std::vector<u8> &img)
{
	walk w;
	for (size_t pos = 0; pos + JFFS2_HEADER_SIZE <= img.size();) {
		auto hdr = at<struct jffs2_unknown_node>(img, pos);
		// Padding and erased space hold no magic. Nodes start on 4-byte boundaries, so stepping by
		// 4 can't jump over one.
		if (hdr.magic != JFFS2_MAGIC_BITMASK) {
			pos += 4;
			continue;
		}
		// A node may not cross its erase block: at 0x1F000 the room is 0x1000, or less if the
		// image ends sooner.
		u32 room = (u32)std::min<size_t>(ERASE - pos % ERASE, img.size() - pos);
		EXPECT_EQ(jffs2_check_header(img.data() + pos, room), JFFS2_NODE_OK) << pos;
		// Obsoleted in place, the header still checks: as obsolete.
		std::vector<u8> cleared(img.begin() + pos, img.begin() + pos + room);
		// In a little-endian header the node type is bytes 2 and 3, so the accurate bit is in byte
		// 3.
		cleared[3] &= ~(JFFS2_ACCURATE_BIT >> 8);
		EXPECT_EQ(jffs2_check_header(cleared.data(), room), JFFS2_NODE_OBSOLETE) << pos;
		w.nodes++;
		if (hdr.nodetype == JFFS2_NODETYPE_INODE)
			read_inode_node(img, pos, w);
		else if (hdr.nodetype == JFFS2_NODETYPE_DIRENT)
			read_dirent_node(img, pos, w);
		// Rounds up to the next boundary: a node of 69 bytes moves pos by 72.
		pos += (hdr.totlen + 3) & ~3u;
	}
	return w;
}

// Climbs from the name towards inode 1, the root, which has no dirent: "page" gets its parent's
// name in front and becomes "sub/page".
std::string path_of(const walk &w, u32 ino)
{
	std::string path = w.names.at(ino);
	for (u32 p = w.parent.at(ino); p != 1; p = w.parent.at(p))
		path = w.names.at(p) + "/" + path;
	return path;
}

TEST(Jffs2Images, EveryNodeOfHostImagesChecksAndDecodes)
{
	ASSERT_EQ(registry, 0);
	if (system("command -v mkfs.jffs2 >/dev/null"))
		GTEST_SKIP() << "mkfs.jffs2 is missing (tools/setup installs it)";
	tree t = make_tree();
	// Each -x switches one compressor off: without zlib rtime takes over, without both the data is
	// stored.
	struct {
		const char *options;
		u8 compr; // a type the image must hold
	} const kinds[] = {{"", JFFS2_COMPR_ZLIB}, {"-x zlib", JFFS2_COMPR_RTIME}, {"-x zlib -x rtime -n", JFFS2_COMPR_NONE}};
	for (const auto &k : kinds) {
		SCOPED_TRACE(k.options);
		walk w = read_image(mkfs(t, k.options));
		EXPECT_GT(w.compr[k.compr], 0);
		if (k.compr != JFFS2_COMPR_ZLIB) {
			EXPECT_EQ(w.compr[JFFS2_COMPR_ZLIB], 0);
		}
		for (const auto &[ino, pieces] : w.data) {
			const std::string &want = t.files.at(path_of(w, ino));
			for (const auto &[ofs, bytes] : pieces) {
				ASSERT_LE(ofs + bytes.size(), want.size());
				EXPECT_EQ(std::string(bytes.begin(), bytes.end()), want.substr(ofs, bytes.size())) << ino << "@" << ofs;
			}
		}
		// These are text, noise, one and sub/page; the empty file has no data and the link is not
		// a regular file.
		EXPECT_EQ(w.data.size(), 4u); // every file with data
	}
	EXPECT_EQ(system(("rm -rf " + t.root).c_str()), 0);
}

} // namespace
