#pragma once
/* The control commands of ext2 files, for the kernel and for user
 * programs (plain C: the test programs include it). */
#define EXT2_IOC_GETFLAGS 0x80086601u
#define EXT2_IOC_SETFLAGS 0x40086602u
#define EXT2_IOC_GETVERSION 0x80087601u
#define EXT2_IOC_SETVERSION 0x40087602u
#define EXT2_IOC_GETRSVSZ 0x80086605u
#define EXT2_IOC_SETRSVSZ 0x40086606u
/* The 32-bit programs' forms of the first four. */
#define EXT2_IOC32_GETFLAGS 0x80046601u
#define EXT2_IOC32_SETFLAGS 0x40046602u
#define EXT2_IOC32_GETVERSION 0x80047601u
#define EXT2_IOC32_SETVERSION 0x40047602u

/* Inode flags the commands show and change. */
#define EXT2_IMMUTABLE_FL 0x00000010u
#define EXT2_APPEND_FL 0x00000020u
#define EXT2_DIRSYNC_FL 0x00010000u
