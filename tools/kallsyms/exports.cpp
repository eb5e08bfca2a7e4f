/*
 * Checks export tables and reports each fault as a line of text, so an empty result means none was
 * found. One check looks at the tables by themselves; the other compares them with the list of
 * required names parsed here. Nothing is kept between calls.
 */
#include "exports.h"

#include <map>
#include <sstream>

namespace ksymgen {

std::vector<std::string> export_problems(const std::vector<export_table> &tables)
{
	std::vector<std::string> out;
	std::map<std::string, std::string> seen;
	for (const export_table &t : tables) {
		// A table without names needs no checksum section.
		if (t.names.size() && (!t.has_checksums || t.checksums.size() != t.names.size()))
			out.push_back(t.section + ": " + std::to_string(t.names.size()) + " symbols but " +
				      std::to_string(t.checksums.size()) + " checksums");
		for (size_t i = 0; i < t.names.size(); i++) {
			const std::string &n = t.names[i];
			if (n.empty() || !t.values[i])
				out.push_back(t.section + ": entry " + std::to_string(i) +
					      " has no name or no address");
			// The bound on i matters when checksums are fewer than names, a mismatch already
			// reported above.
			if (i < t.checksums.size() && t.checksums[i] >> 32)
				out.push_back(n + ": checksum wider than 32 bits");
			// The map spans all tables, and emplace keeps the first section for the message.
			auto [at, fresh] = seen.emplace(n, t.section);
			if (!fresh)
				out.push_back(n + ": exported twice (" + at->second + ", " + t.section + ")");
		}
	}
	return out;
}

std::vector<required_export> parse_required_exports(std::istream &in, std::vector<std::string> &bad)
{
	std::vector<required_export> out;
	std::string line;
	for (int n = 1; std::getline(in, line); n++) {
		// Without a '#', find returns npos and substr keeps the whole line.
		std::istringstream words(line.substr(0, line.find('#')));
		std::string name, table, extra;
		if (!(words >> name))
			continue;
		// "foo" leaves table empty and means "__ksymtab"; "foo gpl x" fills extra and is rejected.
		words >> table >> extra;
		if ((!table.empty() && table != "gpl") || !extra.empty()) {
			bad.push_back("line " + std::to_string(n) + ": " + line);
			continue;
		}
		out.push_back({name, table == "gpl"});
	}
	return out;
}

std::vector<std::string> missing_exports(const std::vector<export_table> &tables,
					 const std::vector<required_export> &required)
{
	std::map<std::string, std::string> where;
	for (const export_table &t : tables)
		for (const std::string &n : t.names)
			where.emplace(n, t.section);
	std::vector<std::string> out;
	for (const required_export &r : required) {
		std::string want = r.gpl ? "__ksymtab_gpl" : "__ksymtab";
		auto at = where.find(r.name);
		if (at == where.end())
			out.push_back(r.name + ": not exported");
		else if (at->second != want)
			out.push_back(r.name + ": exported in " + at->second + ", wanted in " + want);
	}
	return out;
}

} // namespace ksymgen
