#pragma once
// The image's export tables as the build check reads them.
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace ksymgen {

struct export_table {
	std::string section;              // "__ksymtab" or "__ksymtab_gpl"
	std::vector<std::string> names;   // entry i's name
	std::vector<uint64_t> values;     // entry i's address
	bool has_checksums;               // its "__kcrctab..." section exists
	std::vector<uint64_t> checksums;  // entry i's checksum word
};

// One line per fault: an entry without a checksum, a checksum word wider
// than 32 bits, an entry with no address or name, a name exported twice.
std::vector<std::string> export_problems(const std::vector<export_table> &tables);

// A name modules must find, and the table it belongs in.
struct required_export {
	std::string name;
	bool gpl; // in "__ksymtab_gpl" rather than "__ksymtab"
};

// The list file: one name a line, "gpl" after it for the second table;
// "#" starts a comment. Lines it cannot read go to bad as "line N: text".
std::vector<required_export> parse_required_exports(std::istream &in, std::vector<std::string> &bad);

// One line per required name that no table holds, or that the other table
// holds: a module that imports it would not load, or would load only
// under the other licence.
std::vector<std::string> missing_exports(const std::vector<export_table> &tables,
					 const std::vector<required_export> &required);

} // namespace ksymgen
