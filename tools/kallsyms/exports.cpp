#include "exports.h"

#include <map>

namespace ksymgen {

std::vector<std::string> export_problems(const std::vector<export_table> &tables)
{
	std::vector<std::string> out;
	std::map<std::string, std::string> seen;
	for (const export_table &t : tables) {
		if (t.names.size() && (!t.has_checksums || t.checksums.size() != t.names.size()))
			out.push_back(t.section + ": " + std::to_string(t.names.size()) + " symbols but " +
				      std::to_string(t.checksums.size()) + " checksums");
		for (size_t i = 0; i < t.names.size(); i++) {
			const std::string &n = t.names[i];
			if (n.empty() || !t.values[i])
				out.push_back(t.section + ": entry " + std::to_string(i) +
					      " has no name or no address");
			if (i < t.checksums.size() && t.checksums[i] >> 32)
				out.push_back(n + ": checksum wider than 32 bits");
			auto [at, fresh] = seen.emplace(n, t.section);
			if (!fresh)
				out.push_back(n + ": exported twice (" + at->second + ", " + t.section + ")");
		}
	}
	return out;
}

} // namespace ksymgen
