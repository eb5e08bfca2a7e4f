// Checks a linked image's export tables: every exported symbol has its
// checksum, no name is exported twice and, given a list, every name on it
// is exported in its table.
//   ksymtab_check IMAGE [REQUIRED-LIST]
#include "exports.h"

#include <cstring>
#include <elf.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

namespace {

// Holds the whole file in memory and views its ELF headers in place, so the pointers handed out
// stay valid only while bytes is left alone. main checks the size, magic and class before it
// relies on the other accessors.
struct image {
	std::string bytes;
	const Elf64_Ehdr *eh() const { return (const Elf64_Ehdr *)bytes.data(); }
	const Elf64_Shdr *sh(size_t i) const
	{
		return (const Elf64_Shdr *)(bytes.data() + eh()->e_shoff) + i;
	}
	const Elf64_Shdr *find(const std::string &name) const
	{
		const char *names = bytes.data() + sh(eh()->e_shstrndx)->sh_offset;
		// Section names are offsets into the string table that e_shstrndx selects. With no match
		// the result is null, which words() turns into an empty vector.
		for (size_t i = 0; i < eh()->e_shnum; i++)
			if (name == names + sh(i)->sh_name)
				return sh(i);
		return nullptr;
	}
	// The NUL-terminated string at a run address, from any loaded section.
	std::string string_at(uint64_t addr) const
	{
		for (size_t i = 0; i < eh()->e_shnum; i++) {
			const Elf64_Shdr *s = sh(i);
			// A NOBITS section takes up no space in the file, so its addresses have no bytes to
			// read here.
			if (s->sh_type == SHT_NOBITS || addr < s->sh_addr ||
			    addr >= s->sh_addr + s->sh_size)
				continue;
			// Run address to file offset: with sh_addr 0x1000 and sh_offset 0x200, address 0x1010
			// is read at 0x210.
			const char *p = bytes.data() + s->sh_offset + (addr - s->sh_addr);
			// The length is capped at the section's end, in case no NUL comes before it.
			return std::string(p, strnlen(p, s->sh_addr + s->sh_size - addr));
		}
		return "";
	}
	template <typename T> std::vector<T> words(const Elf64_Shdr *s) const
	{
		// Bytes after the last whole T are dropped.
		std::vector<T> v(s ? s->sh_size / sizeof(T) : 0);
		if (s && s->sh_offset + s->sh_size <= bytes.size())
			memcpy(v.data(), bytes.data() + s->sh_offset, v.size() * sizeof(T));
		return v;
	}
};

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2 && argc != 3) {
		std::cerr << "usage: ksymtab_check IMAGE [REQUIRED-LIST]\n";
		return 2;
	}
	std::ifstream f(argv[1], std::ios::binary);
	image img{std::string(std::istreambuf_iterator<char>(f), {})};
	if (img.bytes.size() < sizeof(Elf64_Ehdr) || memcmp(img.bytes.data(), ELFMAG, SELFMAG) ||
	    img.eh()->e_ident[EI_CLASS] != ELFCLASS64) {
		std::cerr << argv[1] << ": not an ELF64 image\n";
		return 1;
	}
	std::vector<ksymgen::export_table> tables;
	size_t total = 0;
	for (const char *suffix : {"", "_gpl"}) {
		ksymgen::export_table t;
		t.section = std::string("__ksymtab") + suffix;
		std::vector<uint64_t> entries = img.words<uint64_t>(img.find(t.section));
		// Entries are pairs of words, the symbol's value and then the address of its name: 32
		// bytes give four words and two exports.
		for (size_t i = 0; i + 1 < entries.size(); i += 2) {
			t.values.push_back(entries[i]);
			t.names.push_back(img.string_at(entries[i + 1]));
		}
		const Elf64_Shdr *crc = img.find(std::string("__kcrctab") + suffix);
		// Kept apart from the checksums, since a section that is absent and one that is empty both
		// give no words.
		t.has_checksums = crc != nullptr;
		t.checksums = img.words<uint64_t>(crc);
		total += t.names.size();
		tables.push_back(t);
	}
	std::vector<std::string> problems = ksymgen::export_problems(tables);
	size_t required_count = 0;
	if (argc == 3) {
		std::ifstream list(argv[2]);
		if (!list) {
			std::cerr << argv[2] << ": cannot read\n";
			return 1;
		}
		std::vector<std::string> bad;
		std::vector<ksymgen::required_export> required = ksymgen::parse_required_exports(list, bad);
		// Every bad line is printed before the run stops, so a list can be mended in one go.
		for (const std::string &b : bad)
			std::cerr << argv[2] << ": " << b << "\n";
		if (!bad.empty())
			return 1;
		required_count = required.size();
		for (const std::string &m : ksymgen::missing_exports(tables, required))
			problems.push_back(m);
	}
	for (const std::string &p : problems)
		std::cerr << argv[1] << ": " << p << "\n";
	if (!problems.empty())
		return 1;
	std::cout << argv[1] << ": " << total
		  << " exported symbols, each with its checksum, no name twice";
	if (argc == 3)
		std::cout << ", all " << required_count << " of " << argv[2] << " in their tables";
	std::cout << "\n";
	return 0;
}
