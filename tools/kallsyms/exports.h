#pragma once
// The image's export tables as the build check reads them.
#include <cstdint>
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

} // namespace ksymgen
