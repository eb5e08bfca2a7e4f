#pragma once
// Status codes of the ACPI layer's namespace and interpreter interface.
// The low values and the programmer and control codes are the ones the
// firmware-facing callers compare against; the rest are this layer's own.
#include <quarn/types.h>

typedef u32 acpi_status;

#define AE_OK 0x0000
#define AE_ERROR 0x0001
#define AE_NO_ACPI_TABLES 0x0002
#define AE_NO_NAMESPACE 0x0003
#define AE_NO_MEMORY 0x0004
#define AE_NOT_FOUND 0x0005
#define AE_NOT_EXIST 0x0006
#define AE_ALREADY_EXISTS 0x0007
#define AE_TYPE 0x0008
#define AE_NULL_OBJECT 0x0009
#define AE_NULL_ENTRY 0x000A
#define AE_BUFFER_OVERFLOW 0x000B
#define AE_STACK_OVERFLOW 0x000C
#define AE_STACK_UNDERFLOW 0x000D
#define AE_NOT_IMPLEMENTED 0x000E
#define AE_SUPPORT 0x0010
#define AE_LIMIT 0x0012
#define AE_TIME 0x0013
#define AE_NOT_ACQUIRED 0x0017
#define AE_NO_HARDWARE_RESPONSE 0x0019
#define AE_ABORT_METHOD 0x001C

#define AE_BAD_PARAMETER 0x1001
#define AE_BAD_CHARACTER 0x1002
#define AE_BAD_PATHNAME 0x1003
#define AE_BAD_DATA 0x1004
#define AE_AML_BAD_OPCODE 0x3001
#define AE_AML_BUFFER_LIMIT 0x3002
#define AE_AML_OPERAND_TYPE 0x3003
#define AE_AML_DIVIDE_BY_ZERO 0x3008
#define AE_AML_BAD_NAME 0x3009
#define AE_AML_REGION_LIMIT 0x3010
#define AE_AML_PACKAGE_LIMIT 0x3011
#define AE_AML_INFINITE_LOOP 0x3020
#define AE_AML_NESTING 0x3021
#define AE_AML_TRUNCATED 0x3022
#define AE_AML_UNINITIALIZED 0x3023
#define AE_AML_NO_RESOURCE_END_TAG 0x3024
#define AE_AML_BAD_RESOURCE_VALUE 0x3025

#define AE_CTRL_RETURN_VALUE 0x4001
#define AE_CTRL_PENDING 0x4002
#define AE_CTRL_TERMINATE 0x4003
#define AE_CTRL_BREAK 0x4009
#define AE_CTRL_CONTINUE 0x400A

#define ACPI_SUCCESS(s) ((s) == AE_OK)
#define ACPI_FAILURE(s) ((s) != AE_OK)

EXTERN_C_BEGIN
// A short name for a code, for messages.
const char *acpi_format_exception(acpi_status status);
EXTERN_C_END
