#pragma once
// The interpreter's own records: namespace nodes and the objects they hold.
#include <quarn/acpi_ns.h>

struct aml_obj;

// An object can carry its ACPI device, the device bound to it and a bus
// driver's context (a PCI root bridge has all three).
#define ACPI_NODE_DATA_SLOTS 3

struct acpi_ns_node {
	u32 name;
	u8 type;
	u8 flags;
	struct acpi_ns_node *parent, *child, *next;
	// constant after creation, except through Store and CopyObject:
	struct aml_obj *obj;
	// Data attached by different users, each under its own handler.
	acpi_object_handler data_handler[ACPI_NODE_DATA_SLOTS];
	void *data[ACPI_NODE_DATA_SLOTS];
	acpi_notify_handler notify[2];
	void *notify_ctx[2];
};

// Created by a running method: gone when it returns.
#define NS_TEMPORARY 0x01

enum ref_kind : u8 {
	REF_NAME,	// a namespace node
	REF_UNRESOLVED, // a name a package held that was not found when built
	REF_PKG_ELEM,	// element of a package
	REF_BUF_BYTE,	// byte of a buffer or string
	REF_SLOT,	// a method's local or argument
};

enum field_kind : u8 { FIELD_REGION, FIELD_INDEX, FIELD_BANK };

struct aml_obj {
	int refs;
	u8 type;
	union {
		u64 integer;
		struct {
			u32 len;
			char *ptr; // NUL-terminated
		} str;
		struct {
			u32 len;
			u8 *ptr;
		} buf;
		struct {
			u32 count;
			struct aml_obj **elems;
		} pkg;
		struct {
			const u8 *code;
			u32 len;
			u8 argc;
			u8 serialized;
			struct acpi_ns_node *node;
			const u8 *table; // for offsets in messages
			char sig[5];
			// a native method in place of AML (_OSI)
			struct aml_obj *(*native)(struct aml_obj **args);
		} method;
		struct {
			u8 space;
			u64 base;
			u64 len;
			struct acpi_ns_node *node;
			bool pci_known; // PCI configuration: the function, found once
			struct acpi_pci_id pci;
		} region;
		struct {
			field_kind kind;
			u8 access;	   // bytes per access: 1, 2, 4 or 8
			u8 update;	   // 0 preserve, 1 write ones, 2 write zeros
			struct acpi_ns_node *region; // the region, or the index field
			struct acpi_ns_node *data;   // the data field of an index field
			struct acpi_ns_node *bank;   // the bank selector
			u64 bank_value;
			u32 bit_offset, bit_length;
		} field;
		struct {
			struct aml_obj *target; // a buffer
			u32 bit_offset, bit_length;
		} bfield;
		struct {
			u8 sync;
			u32 depth;
		} mutex;
		u32 event_count;
		struct {
			u32 proc_id;
			u32 pblk;
			u8 pblk_len;
		} processor;
		struct {
			u8 level;
			u16 order;
		} power;
		struct {
			ref_kind kind;
			struct acpi_ns_node *node; // REF_NAME; scope of REF_UNRESOLVED
			struct aml_obj *target;	   // REF_PKG_ELEM, REF_BUF_BYTE; the name of REF_UNRESOLVED
			u32 index;
			struct aml_obj **slot; // REF_SLOT
		} ref;
	};
};

EXTERN_C_BEGIN
struct aml_obj *aml_alloc(u8 type);
struct aml_obj *aml_integer(u64 v);
struct aml_obj *aml_string(const char *s, u32 len);
struct aml_obj *aml_buffer(const u8 *b, u32 len);
struct aml_obj *aml_package(u32 count);
struct aml_obj *aml_get(struct aml_obj *o);
void aml_put(struct aml_obj *o);

extern struct acpi_ns_node *acpi_gbl_root_node;
struct acpi_ns_node *ns_lookup(struct acpi_ns_node *scope, const char *path, bool search_up);
// Lookup of a name string as AML encodes it (prefixes, segments).
struct acpi_ns_node *ns_lookup_raw(struct acpi_ns_node *scope, const u8 *name, u32 len, bool search_up);
struct acpi_ns_node *ns_child(struct acpi_ns_node *parent, u32 name);
struct acpi_ns_node *ns_add(struct acpi_ns_node *parent, u32 name, u8 type);
void ns_remove(struct acpi_ns_node *node);
void ns_path(struct acpi_ns_node *node, char *out, unsigned long size);
void ns_reset(void);

// Evaluates a node: a method runs with args, a data object is returned.
acpi_status aml_evaluate(struct acpi_ns_node *node, struct aml_obj **args, u32 argc, struct aml_obj **result);
// A named integer or a method's integer result, without taking the interpreter.
acpi_status aml_eval_integer(struct acpi_ns_node *node, const char *name, u64 *value);
void dispatch_notify(struct acpi_ns_node *n, u32 value);
// Runs a definition block's top level into the namespace.
acpi_status aml_load_block(const u8 *code, u32 len, const char *table);
// The external form of an object, in one allocation; size counted first.
acpi_status aml_to_external(struct aml_obj *o, struct acpi_buffer *out);
struct aml_obj *aml_from_external(const union acpi_object *e);

// A region's and a field's access, with address spaces and their handlers.
acpi_status aml_region_access(struct aml_obj *region, u32 function, u64 offset, u32 width, u64 *value);
acpi_status aml_field_read(struct aml_obj *field, struct aml_obj **result);
acpi_status aml_field_write(struct aml_obj *field, struct aml_obj *value);
EXTERN_C_END

#define AML_MAX_WHILE 0x10000u
#define AML_MAX_CALL_DEPTH 24
#define AML_MAX_NESTING 48
#define AML_MAX_NS_DEPTH 64
// Fields reached through other fields (index, bank): how deep the chain may go.
#define AML_MAX_FIELD_DEPTH 8
#ifdef QUARN_HOST
#define AML_STACK_BUDGET (256ul << 10)
#else
#define AML_STACK_BUDGET 4096ul
#endif

#define OSI_QUARN_ENABLE 0x1
#define OSI_QUARN_DMI 0x2
#define OSI_QUARN_CMDLINE 0x4
#define OSI_QUARN_KNOWN 0x8
EXTERN_C_BEGIN
extern char acpi_os_name[100];
extern int acpi_osi_method_disabled;
void set_osi_quarn(unsigned int enable);
int acpi_osi_setup(const char *s);
int acpi_os_name_setup(const char *s);
extern char acpi_osi_extra[64];
extern unsigned int osi_quarn;
extern int acpi_osi_vista_withdrawn;
acpi_status acpi_os_validate_interface(const char *name);
bool acpi_osi_supported(const char *name);
void acpi_osi_dmi_check(void);
EXTERN_C_END
