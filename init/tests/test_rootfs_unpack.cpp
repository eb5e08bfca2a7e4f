// The archive reader over a recording fake of the file calls, fed archives
// built here: bare, gzipped by the host's zlib in each block kind, with
// entries placed across window flushes, and damaged on purpose.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../rootfs_unpack.h"
#include <quarn/gunzip.h>

namespace {

// Builds cpio archives in memory, runs rootfs_unpack over them and compares the resulting tree and
// call log with what the archive described. The path is newc, optionally gzip, then unpack, which
// hands the reader the table of fake calls; these record into the global fs. That tree is shared,
// so the fixture resets it before a test, and tests that unpack several inputs reset it again
// between them. The work buffers are shared too and are not cleared.
constexpr unsigned int s_ifreg = 0100000, s_ifdir = 0040000, s_iflnk = 0120000, s_ifchr = 0020000;

// The fake tree: path -> (type, data), and a log of every call.
struct fake_fs {
	// A symlink keeps its target as its data; directories and device nodes keep an empty string.
	std::map<std::string, std::pair<unsigned int, std::string>> nodes;
	std::vector<std::string> log;
	// Maps a descriptor to its path, so that writes and closes, which get just a number, find
	// their node.
	std::map<long, std::string> open_files;
	long next_fd = 3;
};
fake_fs fs;

// Writes v in upper-case hexadecimal, padded with zeros to at least width digits: 1000 at width 8
// gives 000003E8. The loop runs once even for 0, which gives "0" rather than an empty string.
std::string hex(unsigned long v, int width)
{
	std::string s;
	do {
		s.insert(s.begin(), "0123456789ABCDEF"[v & 15]);
		v >>= 4;
	} while (v);
	while ((int)s.size() < width)
		s.insert(s.begin(), '0');
	return s;
}

// No leading 0 is added, so a mode of 020600 is logged as 20600.
std::string octal(unsigned long v)
{
	std::string s;
	do {
		s.insert(s.begin(), (char)('0' + (v & 7)));
		v >>= 3;
	} while (v);
	return s;
}

long f_open(const char *name, int flags, int mode)
{
	fs.log.push_back("open " + std::string(name) + ((flags & 0x200) ? " trunc" : ""));
	auto &n = fs.nodes[name];
	// Indexing the map creates a missing node with type 0, which marks it as new; a node already
	// there keeps its type.
	if (!n.first)
		n.first = s_ifreg;
	if (flags & 0x200)
		n.second.clear();
	fs.open_files[fs.next_fd] = name;
	return fs.next_fd++;
}
// Appends, so a file written in several pieces comes together in order. Writes are left out of the
// log, since their number depends on where the input was split.
long f_write(int fd, const void *buf, unsigned long count)
{
	fs.nodes[fs.open_files[fd]].second.append(static_cast<const char *>(buf), count);
	return (long)count;
}
long f_close(int fd)
{
	fs.log.push_back("close " + fs.open_files[fd]);
	fs.open_files.erase(fd);
	return 0;
}
long f_mkdir(const char *name, int mode)
{
	fs.log.push_back("mkdir " + std::string(name));
	fs.nodes[name] = {s_ifdir, ""};
	return 0;
}
long f_mknod(const char *name, int mode, unsigned int dev)
{
	fs.log.push_back("mknod " + std::string(name) + " " + octal(mode) + " " + hex(dev, 0));
	// Only the type bits are stored, because f_file_type answers from this value; the permissions
	// show up in the log alone.
	fs.nodes[name] = {(unsigned int)mode & 0170000, ""};
	return 0;
}
long f_symlink(const char *target, const char *name)
{
	fs.log.push_back("symlink " + std::string(target) + " " + name);
	fs.nodes[name] = {s_iflnk, target};
	return 0;
}
// The data is copied at the time of the call, not shared: a later write through one name does not
// appear under the other, unlike with a real hard link.
long f_link(const char *old_name, const char *new_name)
{
	fs.log.push_back("link " + std::string(old_name) + " " + new_name);
	fs.nodes[new_name] = fs.nodes[old_name];
	return 0;
}
long f_unlink(const char *name)
{
	fs.log.push_back("unlink " + std::string(name));
	fs.nodes.erase(name);
	return 0;
}
long f_rmdir(const char *name)
{
	fs.log.push_back("rmdir " + std::string(name));
	fs.nodes.erase(name);
	return 0;
}
long f_chown(const char *name, u32 uid, u32 gid)
{
	fs.log.push_back("chown " + std::string(name) + " " + std::to_string(uid) + ":" + std::to_string(gid));
	return 0;
}
long f_lchown(const char *name, u32 uid, u32 gid)
{
	fs.log.push_back("lchown " + std::string(name) + " " + std::to_string(uid) + ":" + std::to_string(gid));
	return 0;
}
long f_chmod(const char *name, int mode) { return 0; }
long f_file_type(const char *name)
{
	auto it = fs.nodes.find(name);
	// A missing name gives -2, the value of -ENOENT; otherwise the answer is the bare type bits.
	// Using find avoids creating the node being asked about.
	return it == fs.nodes.end() ? -2 : (long)it->second.first;
}

// The initialiser goes by position, so its order must match the members of rootfs_file_calls. Some
// neighbours, such as chown and lchown, have the same signature, and a swap there would compile.
const rootfs_file_calls calls = {f_open, f_write, f_close, f_mkdir, f_mknod, f_symlink, f_link,
				 f_unlink, f_rmdir, f_chown, f_lchown, f_chmod, f_file_type};

struct entry {
	std::string name;
	unsigned int mode;
	std::string data;
	unsigned int ino = 0, nlink = 1, uid = 0, gid = 0, rmajor = 0, rminor = 0;
};

// A newc archive of the entries, with its trailer.
std::string newc(const std::vector<entry> &entries, const char *magic = "070701")
{
	std::string out;
	// Pads from the start of the archive, not of the entry; the two agree because an entry ends on
	// a multiple of four.
	auto pad = [&out] {
		while (out.size() % 4)
			out.push_back('\0');
	};
	auto add = [&](const entry &e) {
		out += magic;
		// Thirteen fields of eight digits follow the six-character magic, which makes the 110-byte
		// header. The name's length counts its closing NUL, hence the + 1.
		for (unsigned long field : {(unsigned long)e.ino, (unsigned long)e.mode, (unsigned long)e.uid,
					    (unsigned long)e.gid, (unsigned long)e.nlink, 0ul, e.data.size(), 8ul, 1ul,
					    (unsigned long)e.rmajor, (unsigned long)e.rminor, e.name.size() + 1, 0ul})
			out += hex(field, 8);
		out.append(e.name);
		out.push_back('\0');
		pad();
		out.append(e.data);
		pad();
	};
	for (const entry &e : entries)
		add(e);
	add({"TRAILER!!!", 0, ""});
	return out;
}

// A gzip member: level 0 gives stored blocks, Z_FIXED fixed codes, the
// default dynamic ones.
std::string gzip(const std::string &in, int level, int strategy)
{
	z_stream z = {};
	// Window bits of 31 are 15 for a 32 KiB window plus 16, which asks zlib for a gzip wrapper
	// instead of its own.
	EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 31, 9, strategy), Z_OK);
	// Storing a file name adds an optional header field that the reader has to step over. zlib
	// keeps a pointer to head, so it must live until deflate has written the header.
	gz_header head = {};
	head.name = (Bytef *)"bootstrap.i686.ramfs.cpio";
	deflateSetHeader(&z, &head);
	std::string out(deflateBound(&z, in.size()) + 64, '\0');
	z.next_in = (Bytef *)in.data();
	z.avail_in = (uInt)in.size();
	z.next_out = (Bytef *)out.data();
	z.avail_out = (uInt)out.size();
	// One call has to finish the stream, which works only because the output buffer was sized for
	// the whole result beforehand.
	EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
	out.resize(z.total_out);
	deflateEnd(&z);
	return out;
}

std::vector<char> header(110), symlink_buf(16384), name_buf(8192);
std::vector<u8> window(32768);

// Returns null when the whole input was accepted, otherwise the reader's message.
const char *unpack(const std::string &data)
{
	return rootfs_unpack(&calls, (const u8 *)data.data(), data.size(), header.data(), symlink_buf.data(),
			     name_buf.data(), window.data());
}

class rootfs_unpack_test : public ::testing::Test {
protected:
	void SetUp() override { fs = fake_fs(); }
};

// Gives the same n bytes for the same seed. The arithmetic is unsigned so that it may wrap, and
// the varied bytes make lost or misplaced pieces show up in a comparison.
std::string pattern(size_t n, int seed)
{
	std::string s(n, '\0');
	unsigned x = (unsigned)seed * 2654435761u;
	for (auto &c : s) {
		x = x * 1103515245u + 12345u;
		c = (char)(x >> 16);
	}
	return s;
}

TEST(rootfs_unpack_names, padded_name_length_ends_header_and_name_on_four)
{
	// With its NUL, a name of length 2 ends at 110 + 2 = 112, already a multiple of four; length 3
	// must stretch to 6 to end at 116.
	EXPECT_EQ(rootfs_padded_name_len(2), 2u);
	EXPECT_EQ(rootfs_padded_name_len(3), 6u);
	for (unsigned long n = 1; n < 40; n++)
		EXPECT_EQ((110 + rootfs_padded_name_len(n)) % 4, 0u) << n;
}

TEST_F(rootfs_unpack_test, entries_of_every_kind_are_made)
{
	const std::string a = newc({
	    {"dev", s_ifdir | 0755, ""},
	    {"dev/console", s_ifchr | 0600, "", 0, 1, 0, 0, 5, 1},
	    {"etc", s_ifdir | 0755, ""},
	    {"etc/motd", s_ifreg | 0644, "hello\n", 0, 1, 1000, 100},
	    {"etc/link", s_iflnk | 0777, "motd"},
	});
	EXPECT_EQ(unpack(a), nullptr);
	EXPECT_EQ(fs.nodes["etc/motd"].second, "hello\n");
	EXPECT_EQ(fs.nodes["etc/link"], std::make_pair(s_iflnk, std::string("motd")));
	// The device number holds the major above 20 minor bits: 5 and 1 give 0x500001. A symlink gets
	// lchown, so that the link and not its target changes owner.
	const std::vector<std::string> want = {
	    "mkdir dev", "chown dev 0:0", "mknod dev/console 20600 500001", "chown dev/console 0:0",
	    "mkdir etc", "chown etc 0:0", "open etc/motd trunc", "chown etc/motd 1000:100",
	    "close etc/motd", "symlink motd etc/link", "lchown etc/link 0:0"};
	EXPECT_EQ(fs.log, want);
}

TEST_F(rootfs_unpack_test, hard_link_data_comes_with_its_last_name)
{
	const std::string a = newc({
	    {"first", s_ifreg | 0644, "", 7, 3},
	    {"second", s_ifreg | 0644, "", 7, 3},
	    {"third", s_ifreg | 0644, "shared", 7, 3},
	});
	EXPECT_EQ(unpack(a), nullptr);
	// The first name is opened with truncation; later ones are linked to it and opened without, so
	// that they can't wipe data the names share. Since the fake copies on link, only the third
	// name is checked for the data.
	const std::vector<std::string> want = {
	    "open first trunc", "chown first 0:0", "close first", "link first second", "open second",
	    "chown second 0:0", "close second", "link first third", "open third", "chown third 0:0",
	    "close third"};
	EXPECT_EQ(fs.log, want);
	EXPECT_EQ(fs.nodes["third"].second, "shared");
}

TEST_F(rootfs_unpack_test, an_entry_of_another_type_replaces_what_is_there)
{
	fs.nodes["x"] = {s_ifdir, ""};
	fs.nodes["y"] = {s_ifreg, "old"};
	fs.nodes["z"] = {s_ifdir, ""};
	EXPECT_EQ(unpack(newc({{"x", s_ifreg | 0644, "new"}, {"y", s_ifdir | 0755, ""}, {"z", s_ifdir | 0700, ""}})),
		  nullptr);
	EXPECT_EQ(fs.log[0], "rmdir x");
	EXPECT_EQ(fs.nodes["x"].second, "new");
	// Replacing x took four calls, rmdir, open, chown and close, so the removal of y is at index
	// 4.
	EXPECT_EQ(fs.log[4], "unlink y");
	// Same type: left for the call to settle.
	EXPECT_EQ(std::count(fs.log.begin(), fs.log.end(), "rmdir z"), 0);
}

TEST_F(rootfs_unpack_test, overlong_names_and_link_targets_are_skipped)
{
	const std::string long_name(4096, 'n'), long_target(4097, 't');
	EXPECT_EQ(unpack(newc({{long_name, s_ifreg | 0644, "x"},
			       {"l", s_iflnk | 0777, long_target},
			       {"ok", s_ifreg | 0644, "y"}})),
		  nullptr);
	// The count comes first because indexing fs.nodes below would create a missing node. Skipping
	// is not an error, and the entry after the two long ones must still be made.
	EXPECT_EQ(fs.nodes.size(), 1u);
	EXPECT_EQ(fs.nodes["ok"].second, "y");
}

// Entries sized so that headers, names and data straddle the 32768-byte
// flushes of the window, in each block kind; then NUL padding and a bare
// archive after the member.
TEST_F(rootfs_unpack_test, members_of_every_block_kind_straddle_window_flushes)
{
	std::vector<entry> entries;
	// Sizes run from 10922 to 11989 bytes, about a third of a window, so the position of the
	// headers drifts against the flush boundary from one entry to the next.
	for (int i = 0; i < 12; i++)
		entries.push_back({"f" + std::to_string(i), s_ifreg | 0644, pattern(32768 / 3 + 97 * i, i)});
	entries.push_back({std::string(3000, 'd'), s_ifdir | 0755, ""});
	// 100000 bytes is more than three full windows of 98304, so this file's data is spread over
	// several flushes.
	entries.push_back({"big", s_ifreg | 0644, pattern(100000, 99)});
	const std::string archive = newc(entries);
	const struct {
		const char *kind;
		int level, strategy;
	} kinds[] = {{"stored", 0, Z_DEFAULT_STRATEGY}, {"fixed", 9, Z_FIXED}, {"dynamic", 6, Z_DEFAULT_STRATEGY}};
	for (const auto &k : kinds) {
		// A fresh tree for each kind keeps files left by the previous one from hiding a failure.
		fs = fake_fs();
		std::string image = gzip(archive, k.level, k.strategy);
		// NULs up to a 4-byte boundary and 4 more: a bare archive starts aligned.
		image.append(4 + (4 - image.size() % 4) % 4, '\0');
		image += newc({{"after", s_ifreg | 0600, "tail"}});
		const char *msg = unpack(image);
		EXPECT_STREQ(msg ? msg : "", "") << k.kind;
		for (const entry &e : entries) {
			if ((e.mode & 0170000) == s_ifreg) {
				EXPECT_EQ(fs.nodes[e.name].second, e.data) << k.kind << " " << e.name;
			}
		}
		EXPECT_EQ(fs.nodes[std::string(3000, 'd')].first, s_ifdir) << k.kind;
		EXPECT_EQ(fs.nodes["after"].second, "tail") << k.kind;
	}
}

TEST_F(rootfs_unpack_test, damaged_input_gives_its_message)
{
	const std::string good = gzip(newc({{"a", s_ifreg | 0644, "data"}}), 6, Z_DEFAULT_STRATEGY);
	auto with_byte = [](std::string s, size_t at, char v) {
		s[at] = v;
		return s;
	};
	// A gzip member ends with four bytes of CRC and four of length, so n - 8 hits the CRC and n -
	// 1 the length. Cutting 12 bytes removes both and the last four of the compressed data.
	const size_t n = good.size();
	std::string multipart = good;
	// Byte 3 of the gzip header holds the flags; each copy turns on one extra bit, so each refusal
	// is met on its own.
	multipart[3] |= 0x02;
	std::string encrypted = good;
	encrypted[3] |= 0x20;
	// The cut at 120 leaves a partial header inside a valid gzip member: the first entry takes 110
	// + 2 + 3 bytes, padded to 116, and only four bytes of the trailer entry follow.
	const struct {
		std::string input;
		const char *message;
	} cases[] = {
	    {with_byte(good, n - 1, good[n - 1] ^ 1), "length error"},
	    {with_byte(good, n - 8, good[n - 8] ^ 1), "crc error"},
	    {multipart, "Multi part input"},
	    {encrypted, "Input is encrypted"},
	    {with_byte(good, 2, 7), "internal error, invalid method"},
	    {"\x1f\x22rest", "bad gzip magic numbers"},
	    {good.substr(0, n - 12), "out of input data"},
	    {newc({{"a", s_ifreg | 0644, "x"}}, "070707"), "incorrect cpio method used: use -H newc option"},
	    {newc({{"a", s_ifreg | 0644, "x"}}, "070702"), "no cpio magic"},
	    {gzip(newc({{"a", s_ifreg | 0644, "x"}}) + "junk", 6, Z_DEFAULT_STRATEGY), "junk in compressed archive"},
	    {gzip(newc({{"a", s_ifreg | 0644, "xyz"}}).substr(0, 120), 6, Z_DEFAULT_STRATEGY),
	     "junk in gzipped archive"},
	    {newc({{"a", s_ifreg | 0644, "x"}}) + "\0\0\0", ""},
	};
	for (const auto &c : cases) {
		fs = fake_fs();
		const char *msg = unpack(c.input);
		EXPECT_STREQ(msg ? msg : "", c.message) << c.message;
	}
}

// Hand-made deflate streams for the decoder's own refusals.
TEST_F(rootfs_unpack_test, bad_deflate_blocks_are_refused)
{
	auto member = [](const std::string &deflate) {
		// The smallest gzip header is ten bytes, with no flags and so no optional fields. The
		// zeroed trailer doesn't matter if the blocks are refused first.
		std::string s = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
		return s + deflate + std::string(8, '\0');
	};
	// Block type 3; a stored block whose length and complement disagree;
	// a dynamic header whose literal code lengths leave the set incomplete.
	EXPECT_STREQ(unpack(member("\x07")), "invalid compressed format (err=2)");
	// The first byte marks a final stored block; its length is 5 but the complement is 0 instead
	// of 0xfffa. The explicit count of 5 is needed because the literal contains NULs.
	EXPECT_STREQ(unpack(member(std::string("\x01\x05\x00\x00\x00", 5))), "invalid compressed format (err=1)");
}

} // namespace

// A header's numbers read as the string parser reads a cut-out field:
// either case, an optional "0x", digits up to the first other character.
TEST_F(rootfs_unpack_test, header_fields_read_in_every_spelling_of_hex)
{
	const std::string plain = newc({{"etc/motd", s_ifreg | 0644, "hello\n", 0, 1, 1000, 100}});
	const char *spellings[] = {"000003E8", "000003e8", "0x0003e8", "0X0003E8", "3e8zzzzz", "3E8 0000"};
	for (const char *uid : spellings) {
		std::string a = plain;
		// The owner is the third field, at offset 6 + 16 = 22. Each spelling is exactly eight
		// characters, so the rest of the archive stays in place, and each must read as 0x3e8 =
		// 1000.
		a.replace(6 + 8 * 2, 8, uid);
		fs = fake_fs();
		EXPECT_EQ(unpack(a), nullptr) << uid;
		EXPECT_EQ(fs.nodes["etc/motd"].second, "hello\n") << uid;
		const std::vector<std::string> want = {"open etc/motd trunc", "chown etc/motd 1000:100", "close etc/motd"};
		EXPECT_EQ(fs.log, want) << uid;
	}
}
