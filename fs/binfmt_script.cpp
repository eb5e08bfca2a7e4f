// Files that start with "#!": the named interpreter runs with the script's
// path among its arguments.
#include <quarn/binfmts.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/namei.h>
#include <quarn/string.h>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Replaces the script by its interpreter in the request and searches the formats again;
// nesting_depth bounds scripts whose interpreter is itself a script.
int script_load(struct exec_request *req, struct entry_regs *regs)
{
	if (req->header[0] != '#' || req->header[1] != '!' || req->nesting_depth > EXEC_MAX_NESTING)
		return -ENOEXEC;
	req->nesting_depth++;
	allow_write_access(req->file);
	fput(req->file);
	req->file = nullptr;

	char *interp, *arg;
	int err = script_parse_line(req->header, &interp, &arg);
	if (err)
		return err;
	// interp and arg point into req->header, which is refilled for the interpreter's file, so the
	// name needs its own copy.
	char name[EXEC_HEADER_SIZE];
	strlcpy(name, interp, sizeof(name));
	err = remove_arg_zero(req);
	if (err)
		return err;
	// Pushed back to front: the interpreter ends up as argv[0], then the optional argument, then
	// the script's path.
	const char *const parts[] = {req->executed_name, arg, name};
	for (const char *part : parts) {
		if (!part)
			continue;
		err = copy_strings_kernel(1, &part, req);
		if (err < 0)
			return err;
		req->argc++;
	}
	req->executed_name = name;
	struct file *file = open_exec(name);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	req->file = file;
	err = prepare_binprm(req);
	if (err < 0)
		return err;
	return search_binary_handler(req, regs);
}

struct binary_format script_binfmt_record = {
	.owner = nullptr,
	.load_binary = script_load,
};

int init_script_binfmt(void) { return register_binfmt(&script_binfmt_record); }
device_initcall(init_script_binfmt);

} // namespace

EXTERN_C_BEGIN
int script_parse_line(char *header, char **interp, char **arg)
{
	header[EXEC_HEADER_SIZE - 1] = '\0';
	char *end = strchr(header, '\n');
	if (!end)
		end = header + EXEC_HEADER_SIZE - 1;
	*end = '\0';
	// Trimming stops at header + 2, so the "#!" itself is never cut.
	while (end > header + 2 && is_blank(end[-1]))
		*--end = '\0';
	char *p = header + 2;
	while (is_blank(*p))
		p++;
	if (!*p)
		return -ENOEXEC;
	*interp = p;
	// "#! /bin/sh -e x" gives "/bin/sh" and the single argument "-e x": blanks inside the argument
	// are kept, and with nothing after the name *arg is null.
	while (*p && !is_blank(*p))
		p++;
	while (is_blank(*p))
		*p++ = '\0';
	*arg = *p ? p : nullptr;
	return 0;
}
EXTERN_C_END
