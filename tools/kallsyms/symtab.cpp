/*
 * Turns nm text into the kernel's compressed symbol table and prints it as assembly. parse_nm
 * filters the rows and shortens names through plain_name, sort_symbols sets their order, and
 * compress builds the arrays that emit_assembly prints and expand reads back. compress keeps the
 * order it is given, so sorting has to come first. The functions share no state; what ties them is
 * the entry format, a length byte followed by token numbers, with a marker for every 256th entry.
 */
#include "symtab.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace ksymgen {

static bool is_hex(const std::string &s)
{
	return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

static bool covered_type(char type)
{
	// Absolute values, undefined and debugging symbols are no place in
	// the image.
	return std::string("AaUNn?-").find(type) == std::string::npos;
}

std::vector<symbol> parse_nm(const std::string &text)
{
	std::vector<symbol> all;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::vector<std::string> w;
		for (std::string s; f >> s;)
			w.push_back(s);
		// Undefined symbols have no address and so only two words.
		if (w.size() < 3 || !is_hex(w[0]))
			continue;
		symbol s{};
		s.address = std::stoull(w[0], nullptr, 16);
		size_t t = 1;
		// Type letters such as b and D are hex digits too, so the second word counts as a size
		// only if a one-letter word follows it and a fourth word is there for the name.
		if (w.size() >= 4 && is_hex(w[1]) && w[2].size() == 1) {
			s.has_size = true;
			t = 2;
		}
		if (w[t].size() != 1)
			continue;
		s.type = w[t][0];
		s.name = w[t + 1];
		if (!covered_type(s.type) || s.name.empty() || s.name.rfind(".L", 0) == 0 ||
		    s.name[0] == '$')
			continue;
		s.name = plain_name(s.name);
		all.push_back(s);
	}
	// Without a _text or _end row that side stays open. The bounds are taken from the whole list
	// before any row is dropped, and both ends are inclusive, so _end itself stays in the table.
	uint64_t lo = 0, hi = ~0ull;
	for (const symbol &s : all) {
		if (s.name == "_text")
			lo = s.address;
		if (s.name == "_end")
			hi = s.address;
	}
	std::vector<symbol> kept;
	for (const symbol &s : all)
		if (s.address >= lo && s.address <= hi)
			kept.push_back(s);
	return kept;
}

// Removes the parameter list that ends the demangled text at `end`.
static size_t parameters_start(const std::string &d, size_t end)
{
	if (end == 0 || d[end - 1] != ')')
		return end;
	int depth = 0;
	// Walks back to the bracket that matches the last one, so nested lists go as a whole: "f(void
	// (*)(int))" gives 1, the bracket right after f.
	for (size_t i = end; i-- > 0;) {
		if (d[i] == ')')
			depth++;
		else if (d[i] == '(' && --depth == 0)
			return i;
	}
	return end;
}

std::string plain_name(const std::string &linkage_name)
{
	if (linkage_name.rfind("_Z", 0) != 0)
		return linkage_name;
	int status = 0;
	char *d = abi::__cxa_demangle(linkage_name.c_str(), nullptr, nullptr, &status);
	if (status != 0 || !d)
		return linkage_name;
	std::string text(d);
	std::free(d);

	// Compiler clones keep their suffix: "f() [clone .isra.0]" -> "f.isra.0".
	std::string clones;
	// Takes the last suffix first and puts each earlier one in front, so " [clone .a] [clone .b]"
	// becomes ".a.b".
	for (size_t p; (p = text.rfind(" [clone ")) != std::string::npos;) {
		size_t close = text.find(']', p);
		clones = text.substr(p + 8, close - p - 8) + clones;
		text.erase(p);
	}
	// Qualifiers follow the parameter list, and parameters_start finds a list only at the very
	// end: "foo::bar() const" must become "foo::bar()" first.
	for (const char *q : {" const", " volatile", " &&", " &", " noexcept"})
		for (std::string s(q); text.size() > s.size() &&
				       text.compare(text.size() - s.size(), s.size(), s) == 0;)
			text.erase(text.size() - s.size());
	text.erase(parameters_start(text, text.size()));
	return text + clones;
}

void sort_symbols(std::vector<symbol> &syms)
{
	std::stable_sort(syms.begin(), syms.end(), [](const symbol &a, const symbol &b) {
		if (a.address != b.address)
			return a.address < b.address;
		return a.has_size && !b.has_size;
	});
}

table compress(const std::vector<symbol> &syms)
{
	std::array<std::string, 256> tokens;
	std::vector<std::vector<int>> seqs;
	for (const symbol &s : syms) {
		// At most 127 characters plus the type letter, so a sequence has at most 128 tokens and
		// its length fits the one byte it gets below.
		std::string text = s.type + s.name.substr(0, max_name);
		std::vector<int> seq;
		for (unsigned char c : text) {
			// A character's token number is its own byte value; the numbers no name uses stay
			// empty and are free for pairs.
			tokens[c] = std::string(1, (char)c);
			seq.push_back(c);
		}
		seqs.push_back(seq);
	}

	// Greedy pair merging. Ties go to the lowest pair so that the same
	// names give the same tokens whatever their order: the image's
	// passes must agree on the table's size.
	std::vector<uint32_t> counts(256 * 256);
	for (int id = 1; id < 256; id++) {
		if (!tokens[id].empty())
			continue;
		// Each merge changes which tokens are neighbours, so the pairs are counted afresh every
		// round.
		std::fill(counts.begin(), counts.end(), 0);
		for (const auto &seq : seqs)
			for (size_t i = 0; i + 1 < seq.size(); i++)
				counts[seq[i] * 256 + seq[i + 1]]++;
		// max_element returns the first of equal maxima, which is what settles ties on the lowest
		// pair.
		auto best = std::max_element(counts.begin(), counts.end());
		if (*best < 2)
			break;
		int a = (int)(best - counts.begin()) / 256, b = (int)(best - counts.begin()) % 256;
		tokens[id] = tokens[a] + tokens[b];
		for (auto &seq : seqs) {
			std::vector<int> out;
			for (size_t i = 0; i < seq.size(); i++) {
				// Replaces from left to right without overlap: with a equal to b, three in a row
				// become the new token and one a.
				if (i + 1 < seq.size() && seq[i] == a && seq[i + 1] == b) {
					out.push_back(id);
					i++;
				} else {
					out.push_back(seq[i]);
				}
			}
			seq.swap(out);
		}
	}

	table t;
	for (size_t i = 0; i < syms.size(); i++) {
		if (i % 256 == 0)
			t.markers.push_back(t.names.size());
		t.addresses.push_back(syms[i].address);
		t.names.push_back((uint8_t)seqs[i].size());
		for (int tok : seqs[i])
			t.names.push_back((uint8_t)tok);
	}
	for (const std::string &tok : tokens) {
		// Checked before the narrowing, as an offset above 0xffff would wrap in the 16-bit index.
		if (t.token_table.size() > 0xffff)
			throw std::runtime_error("token table too large");
		t.token_index.push_back((uint16_t)t.token_table.size());
		t.token_table.insert(t.token_table.end(), tok.begin(), tok.end());
		t.token_table.push_back('\0');
	}
	return t;
}

std::string expand(const table &t, size_t i)
{
	// Entries vary in length, so entry i is reached by stepping over length bytes from its marker:
	// entry 300 starts at marker 1 and skips 44. i must be below count().
	size_t off = t.markers[i / 256];
	for (size_t k = 0; k < i % 256; k++)
		off += t.names[off] + 1;
	std::string text;
	for (size_t k = 1; k <= t.names[off]; k++)
		text += &t.token_table[t.token_index[t.names[off + k]]];
	return text;
}

template <typename T>
static void emit_array(std::ostringstream &o, const char *name, const char *directive,
		       const std::vector<T> &v, int align)
{
	o << "\t.balign " << align << "\n\t.globl " << name << "\n\t.type " << name
	  << ", @object\n"
	  << name << ":";
	for (size_t i = 0; i < v.size(); i++) {
		o << (i % 8 ? ", " : "\n\t") << (i % 8 ? "" : directive) << (i % 8 ? "" : " ");
		// Going through the unsigned type of the same width keeps a negative char at two digits,
		// 0xff and not sixteen f's.
		o << "0x" << std::hex << (uint64_t)(std::make_unsigned_t<T>)v[i] << std::dec;
	}
	o << "\n\t.size " << name << ", . - " << name << "\n";
}

std::string emit_assembly(const table &t)
{
	std::ostringstream o;
	o << "/* The kernel's symbol table, generated from the linked image. */\n"
	  << "\t.section __kallsyms,\"a\"\n";
	std::vector<uint64_t> count{t.count()};
	emit_array(o, "kallsyms_num_syms", ".quad", count, 8);
	emit_array(o, "kallsyms_addresses", ".quad", t.addresses, 8);
	emit_array(o, "kallsyms_markers", ".quad", t.markers, 8);
	emit_array(o, "kallsyms_token_index", ".short", t.token_index, 2);
	emit_array(o, "kallsyms_names", ".byte", t.names, 1);
	emit_array(o, "kallsyms_token_table", ".byte", t.token_table, 1);
	// Tells the linker that this object needs no executable stack.
	o << "\t.section .note.GNU-stack,\"\",@progbits\n";
	return o.str();
}

} // namespace ksymgen
