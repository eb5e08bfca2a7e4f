// Writes the kernel's symbol table as assembly.
//   kallsyms_gen --empty OUT       the table of the first link
//   kallsyms_gen NM IMAGE OUT      the table of IMAGE's symbols, read with NM
#include "symtab.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

static std::string run_nm(const std::string &nm, const std::string &image)
{
	std::string cmd = "'" + nm + "' -n -S '" + image + "'";
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		throw std::runtime_error("cannot run " + cmd);
	std::string text;
	char buf[65536];
	for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;)
		text.append(buf, n);
	if (pclose(p) != 0)
		throw std::runtime_error(cmd + " failed");
	return text;
}

int main(int argc, char **argv)
{
	try {
		std::vector<ksymgen::symbol> syms;
		std::string out;
		if (argc == 3 && std::string(argv[1]) == "--empty") {
			out = argv[2];
		} else if (argc == 4) {
			syms = ksymgen::parse_nm(run_nm(argv[1], argv[2]));
			out = argv[3];
			if (syms.empty())
				throw std::runtime_error(std::string("no symbols in ") + argv[2]);
		} else {
			std::cerr << "usage: kallsyms_gen --empty OUT | kallsyms_gen NM IMAGE OUT\n";
			return 2;
		}
		ksymgen::sort_symbols(syms);
		ksymgen::table t = ksymgen::compress(syms);
		// The kernel expands with the same rule; a table it would misread
		// must never reach an image.
		for (size_t i = 0; i < syms.size(); i++)
			if (ksymgen::expand(t, i) !=
			    syms[i].type + syms[i].name.substr(0, ksymgen::max_name))
				throw std::runtime_error("entry " + syms[i].name + " does not expand back");
		std::ofstream f(out);
		f << ksymgen::emit_assembly(t);
		if (!f.flush())
			throw std::runtime_error("cannot write " + out);
	} catch (const std::exception &e) {
		std::cerr << "kallsyms_gen: " << e.what() << "\n";
		return 1;
	}
	return 0;
}
