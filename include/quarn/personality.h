#pragma once
// Personality bits that the kernel reads.
#define READ_IMPLIES_EXEC 0x0400000ul // readable mappings are executable
