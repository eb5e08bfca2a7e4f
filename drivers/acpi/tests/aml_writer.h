// A small writer of AML for crafted tables: each helper gives the bytes of
// one construct, lengths and checksums filled in.
#pragma once
#include <quarn/acpi.h>
#include <quarn/string.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace aml {

using bytes = std::vector<u8>;

// Builds AML bottom-up: a helper returns the finished bytes of one construct, and callers nest
// those results as operands or bodies. cat joins pieces in order, with_len measures a finished
// body and puts the opcode and package length before it, and table adds the header and sums the
// whole. A body must be complete before it is wrapped, since no length is patched later. Operands
// are not checked against their opcode, so the caller must supply the right number and kind.
inline bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// A package length covering itself and body.
inline bytes pkglen(size_t body)
{
	// The length counts its own bytes, so the form depends on the total: a body of 62 gives the
	// single byte 0x3f, while a body of 63 moves to two bytes, 0x41 0x04, for a total of 65.
	if (body + 1 < 0x40)
		return {(u8)(body + 1)};
	size_t n = body + 2;
	if (n < 0x1000)
		return {(u8)(0x40 | (n & 0xf)), (u8)(n >> 4)};
	// Three bytes carry 20 bits, lowest nibble first: a body of 0xffe gives n = 0x1001 and the
	// bytes 0x81 0x00 0x01. The total must stay below 0x100000.
	n = body + 3;
	return {(u8)(0x80 | (n & 0xf)), (u8)(n >> 4), (u8)(n >> 12)};
}

inline bytes with_len(bytes op, const bytes &body) { return cat({op, pkglen(body.size()), body}); }

// "\_SB_.PCI0", "^FOO", "BAR": segments padded with '_'.
inline bytes name(const std::string &path)
{
	bytes out;
	size_t i = 0;
	while (i < path.size() && (path[i] == '\\' || path[i] == '^'))
		out.push_back((u8)path[i++]);
	std::vector<std::string> segs;
	std::string cur;
	// Runs one step past the end so that the last segment is flushed without a dot after it.
	for (; i <= path.size(); i++) {
		if (i == path.size() || path[i] == '.') {
			if (!cur.empty())
				segs.push_back(cur);
			cur.clear();
		} else {
			cur += path[i];
		}
	}
	// No segments gives the null name, a single zero. One segment needs no prefix, so "\_SB_.PCI0"
	// is 0x5c, 0x2e and eight letters, while "BAR" is just "BAR_".
	if (segs.empty())
		out.push_back(0);
	else if (segs.size() == 2)
		out.push_back(0x2e);
	else if (segs.size() > 2) {
		out.push_back(0x2f);
		out.push_back((u8)segs.size());
	}
	for (auto s : segs) {
		// Cuts a longer segment to four characters as well as padding a short one.
		s.resize(4, '_');
		out.insert(out.end(), s.begin(), s.end());
	}
	return out;
}

inline bytes num(unsigned long long v)
{
	if (v == 0)
		return {0x00};
	if (v == 1)
		return {0x01};
	bytes out;
	int n;
	// Takes the smallest prefix that holds the value, low byte first: 0x608 becomes 0x0b 0x08
	// 0x06.
	if (v <= 0xff)
		out = {0x0a}, n = 1;
	else if (v <= 0xffff)
		out = {0x0b}, n = 2;
	else if (v <= 0xffffffffull)
		out = {0x0c}, n = 4;
	else
		out = {0x0e}, n = 8;
	for (int i = 0; i < n; i++)
		out.push_back((u8)(v >> (8 * i)));
	return out;
}

inline bytes str(const std::string &s)
{
	bytes out = {0x0d};
	out.insert(out.end(), s.begin(), s.end());
	out.push_back(0);
	return out;
}

// n runs from 0 to 7; 8 would already be the opcode of the first argument.
inline bytes local(int n) { return {(u8)(0x60 + n)}; }
inline bytes arg(int n) { return {(u8)(0x68 + n)}; }
// As a target this null name discards the result; the same byte as an operand is the constant
// zero.
inline const bytes none = {0x00};
inline bytes ret(const bytes &v) { return cat({{0xa4}, v}); }
inline bytes store(const bytes &v, const bytes &t) { return cat({{0x70}, v, t}); }
// Two operands and a target: Add 0x72, Subtract 0x74, And 0x7b, ...
inline bytes op2(u8 op, const bytes &a, const bytes &b, const bytes &t = none) { return cat({{op}, a, b, t}); }
// Logical operators take no target, and a trailing none would be read as the next term.
inline bytes lop(u8 op, const bytes &a, const bytes &b) { return cat({{op}, a, b}); }
inline bytes inc(const bytes &t) { return cat({{0x75}, t}); }
inline bytes if_(const bytes &pred, const bytes &body) { return with_len({0xa0}, cat({pred, body})); }
inline bytes else_(const bytes &body) { return with_len({0xa1}, body); }
inline bytes while_(const bytes &pred, const bytes &body) { return with_len({0xa2}, cat({pred, body})); }
inline bytes method(const std::string &n, int argc, const bytes &body)
{
	// The low three bits of the flags byte are the argument count, so argc must be 0 to 7.
	return with_len({0x14}, cat({name(n), {(u8)argc}, body}));
}
inline bytes named(const std::string &n, const bytes &v) { return cat({{0x08}, name(n), v}); }
inline bytes scope(const std::string &n, const bytes &body) { return with_len({0x10}, cat({name(n), body})); }
inline bytes device(const std::string &n, const bytes &body) { return with_len({0x5b, 0x82}, cat({name(n), body})); }
inline bytes buffer(const bytes &size, const bytes &init) { return with_len({0x11}, cat({size, init})); }
inline bytes package(std::initializer_list<bytes> elems)
{
	bytes body = {(u8)elems.size()};
	for (const bytes &e : elems)
		body.insert(body.end(), e.begin(), e.end());
	return with_len({0x12}, body);
}
inline bytes index(const bytes &src, const bytes &i, const bytes &t = none) { return cat({{0x88}, src, i, t}); }
inline bytes deref(const bytes &r) { return cat({{0x83}, r}); }
inline bytes call(const std::string &n, std::initializer_list<bytes> args)
{
	// The stream holds no argument count; a reader takes it from the method's declaration, so args
	// must match that.
	bytes out = name(n);
	for (const bytes &a : args)
		out.insert(out.end(), a.begin(), a.end());
	return out;
}
inline bytes region(const std::string &n, u8 space, const bytes &off, const bytes &len)
{
	return cat({{0x5b, 0x80}, name(n), {space}, off, len});
}
struct field_entry {
	std::string name; // empty: reserved bits
	unsigned bits;
};
inline bytes field(const std::string &region_name, u8 flags, std::initializer_list<field_entry> entries)
{
	// Entry names are copied unpadded, so they must be exactly four characters. Bit counts must
	// stay below 0x1000: 100 bits become 0x44 0x06.
	bytes body = cat({name(region_name), {flags}});
	for (const field_entry &e : entries) {
		if (e.name.empty())
			body.push_back(0);
		else
			body.insert(body.end(), e.name.begin(), e.name.end());
		// a field's bit count has the form of a package length of itself
		bytes l = e.bits < 0x40 ? bytes{(u8)e.bits} : bytes{(u8)(0x40 | (e.bits & 0xf)), (u8)(e.bits >> 4)};
		body.insert(body.end(), l.begin(), l.end());
	}
	return with_len({0x5b, 0x81}, body);
}

// A definition block: header, checksum.
inline bytes table(const bytes &body, u8 revision = 2, const char *sig = "DSDT")
{
	bytes t(sizeof(acpi_table_header), 0);
	auto *h = (acpi_table_header *)t.data();
	memcpy(h->signature, sig, 4);
	h->revision = revision;
	memcpy(h->oem_id, "QUARN ", 6);
	memcpy(h->oem_table_id, "TESTTBL ", 8);
	t.insert(t.end(), body.begin(), body.end());
	// The insert may have moved the storage, so the header pointer is taken again.
	h = (acpi_table_header *)t.data();
	h->length = (u32)t.size();
	u8 sum = 0;
	for (u8 b : t)
		sum = (u8)(sum + b);
	// The field was zero during the sum, so storing the negated sum brings the whole table to zero
	// modulo 256.
	h->checksum = (u8)-sum;
	return t;
}

} // namespace aml
