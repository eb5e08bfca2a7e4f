#pragma once
// Building the kernel's compressed symbol table from the symbols of a
// linked image. Shared by the generator program and its tests.
#include <cstdint>
#include <string>
#include <vector>

namespace ksymgen {

struct symbol {
	uint64_t address;
	bool has_size; // the compiler gave it a size; linker-script marks have none
	char type;     // the nm type letter
	std::string name;
};

// The six objects the kernel reads, in their image layout.
struct table {
	std::vector<uint64_t> addresses;
	std::vector<uint8_t> names;
	std::vector<uint64_t> markers;
	std::vector<char> token_table;
	std::vector<uint16_t> token_index;
	size_t count() const { return addresses.size(); }
};

// Longest name the kernel's lookups return (their buffers hold 128 bytes).
constexpr size_t max_name = 127;

// Parses `nm -n -S` output ("address [size] type name" per line) and keeps
// the symbols the kernel table covers: those from _text to _end, less
// absolute, undefined and assembler-local ones. C++ names are demangled and
// lose their parameter lists, so traces read "name+0x1/0x2".
std::vector<symbol> parse_nm(const std::string &text);

// "_ZL3fooPKc" -> "foo"; a name that is not mangled comes back unchanged.
std::string plain_name(const std::string &linkage_name);

// Orders by address. Among aliases, symbols with a size (functions and
// objects) come before linker-script marks, which otherwise sort first
// by name and would label the code that follows them; ties keep their
// input order.
void sort_symbols(std::vector<symbol> &syms);

// Compresses type letter plus name of each symbol by frequent substrings:
// every character used gets a one-character token, the remaining token
// numbers go to the most frequent adjacent token pairs, merged greedily.
table compress(const std::vector<symbol> &syms);

// The table as assembly for the image, in section "__kallsyms".
std::string emit_assembly(const table &t);

// What the kernel's expansion rule gives for entry i (type letter first);
// for tests and for the generator's own check.
std::string expand(const table &t, size_t i);

} // namespace ksymgen
