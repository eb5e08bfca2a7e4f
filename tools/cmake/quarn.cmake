# Build rules shared by every folder.
#
# Kernel code: every *.cpp, *.c and *.S directly in a folder that calls
# quarn_kernel_folder() goes into that folder's object library, which both
# kernel images link. In-kernel suites are tests/ktest_*.cpp and go into the
# test image only. Host tests are declared with quarn_host_test() and link
# the folders' host libraries with the host shims (see below).

find_package(Python3 REQUIRED COMPONENTS Interpreter)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE QUARN_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# Warnings fail the build; turn this off to try a compiler that warns
# differently.
option(QUARN_WERROR "Treat compiler and linker warnings as errors" ON)
if(QUARN_WERROR)
  set(QUARN_WERROR_FLAG -Werror)
endif()

# The system calls' one declaration: the tables, the handler prototypes,
# the tables' sizes and the numbers headers are made from it here, and a
# change to it configures again. Every kernel file sees the prototypes, so
# a handler defined with other types than its row's does not compile.
set(QUARN_SYSCALL_LIST ${CMAKE_SOURCE_DIR}/arch/x86/syscalls.list)
set(QUARN_SYSCALL_TOOL ${CMAKE_SOURCE_DIR}/tools/syscalls.py)
execute_process(COMMAND ${Python3_EXECUTABLE} ${QUARN_SYSCALL_TOOL} generate ${QUARN_SYSCALL_LIST}
                        ${CMAKE_BINARY_DIR}/generated
                RESULT_VARIABLE syscalls_rc ERROR_VARIABLE syscalls_err)
if(syscalls_rc)
  message(FATAL_ERROR "arch/x86/syscalls.list:\n${syscalls_err}")
endif()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${QUARN_SYSCALL_LIST} ${QUARN_SYSCALL_TOOL})
set(QUARN_SYSCALL_HANDLERS ${CMAKE_BINARY_DIR}/generated/generated/syscall_handlers.h)

set(QUARN_KERNEL_CXX_FLAGS
    -include ${QUARN_SYSCALL_HANDLERS}
    -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-use-cxa-atexit -fno-asynchronous-unwind-tables -fno-unwind-tables)
# A compiler cache may hand the compiler the sources by a path relative to
# the build folder; messages name files from the source root either way.
file(RELATIVE_PATH QUARN_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" QUARN_SOURCE_FROM_BUILD "${QUARN_SOURCE_FROM_BUILD}")
set(QUARN_KERNEL_COMMON_FLAGS
    -nostdinc -isystem ${QUARN_GCC_INCLUDE} -D_LIBC_LIMITS_H_
    -m64 -mcmodel=kernel -mno-red-zone -mpreferred-stack-boundary=3 -mgeneral-regs-only -mno-sse -mno-mmx -mno-sse2
    -mno-3dnow -mno-avx -fno-pic -fno-pie -fno-stack-protector -fno-omit-frame-pointer
    -fno-optimize-sibling-calls -fno-strict-aliasing -fno-common -ffunction-sections
    -O2 -g -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers ${QUARN_WERROR_FLAG}
    --param=min-pagesize=0 -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
    -fmacro-prefix-map=${QUARN_SOURCE_FROM_BUILD}/=)

set(QUARN_HOST_FLAGS -std=gnu++20 -DQUARN_HOST -include ${CMAKE_SOURCE_DIR}/tools/host/host_names.h
    -fno-builtin -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined
    -fno-sanitize-recover=undefined -Wall -Wextra -Wno-unused-parameter
    -Wno-missing-field-initializers ${QUARN_WERROR_FLAG})

set(QUARN_INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/include2
    ${CMAKE_BINARY_DIR}/generated)

define_property(GLOBAL PROPERTY QUARN_KERNEL_LIBS BRIEF_DOCS "kernel object libraries" FULL_DOCS "x")
define_property(GLOBAL PROPERTY QUARN_KTEST_LIBS BRIEF_DOCS "in-kernel suite libraries" FULL_DOCS "x")
# The product image's copies of sources that the test image builds with its
# suites' hooks (see drivers/ata).
define_property(GLOBAL PROPERTY QUARN_PRODUCT_LIBS BRIEF_DOCS "product-only kernel libraries" FULL_DOCS "x")

function(quarn_kernel_flags target)
  target_include_directories(${target} PRIVATE ${QUARN_INCLUDES})
  target_compile_options(${target} PRIVATE ${QUARN_KERNEL_COMMON_FLAGS}
      $<$<COMPILE_LANGUAGE:CXX>:${QUARN_KERNEL_CXX_FLAGS}>
      $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLY__>)
  target_compile_definitions(${target} PRIVATE __KERNEL__)
endfunction()

# quarn_kernel_folder(name [ARCHIVE] [EXCLUDE files...])
# ARCHIVE makes a static library, from which the images take only the
# objects something calls (the runtime library, as it grows ahead of its
# callers).
function(quarn_kernel_folder name)
  cmake_parse_arguments(F "ARCHIVE" "" "EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  foreach(x ${F_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(srcs)
    if(F_ARCHIVE)
      add_library(k_${name} STATIC ${srcs})
    else()
      add_library(k_${name} OBJECT ${srcs})
    endif()
    quarn_kernel_flags(k_${name})
    set_property(GLOBAL APPEND PROPERTY QUARN_KERNEL_LIBS k_${name})
  endif()
  file(GLOB ksrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/ktest_*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/ktest_*.S)
  if(ksrcs)
    add_library(kt_${name} OBJECT ${ksrcs})
    quarn_kernel_flags(kt_${name})
    target_compile_definitions(kt_${name} PRIVATE CONFIG_KTEST)
    set_property(GLOBAL APPEND PROPERTY QUARN_KTEST_LIBS kt_${name})
  endif()
endfunction()

# quarn_asm_offsets(library source): the offsets header for the
# assembly of library, generated/asm-offsets.h, from source compiled to
# assembly with the kernel flags; the library is built after it.
function(quarn_asm_offsets lib src)
  set(out ${CMAKE_BINARY_DIR}/generated/generated/asm-offsets.h)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/asm-offsets.s)
  list(TRANSFORM QUARN_INCLUDES PREPEND -I OUTPUT_VARIABLE incs)
  add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_CXX_COMPILER} ${QUARN_KERNEL_COMMON_FLAGS} ${QUARN_KERNEL_CXX_FLAGS}
              -D__KERNEL__ ${incs} -S -MD -MF ${asm}.d -MT ${out} -o ${asm}
              ${CMAKE_CURRENT_SOURCE_DIR}/${src}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/asm_offsets.py ${asm} ${out}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${src} ${CMAKE_SOURCE_DIR}/tools/asm_offsets.py
      DEPFILE ${asm}.d
      COMMENT "Generating asm-offsets.h" VERBATIM)
  add_custom_target(${lib}_asm_offsets DEPENDS ${out})
  add_dependencies(${lib} ${lib}_asm_offsets)
endfunction()

# Kernel routines that the compiler itself may call (memcpy and friends)
# must not be turned back into calls to themselves.
function(quarn_no_builtin)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES COMPILE_OPTIONS "-fno-builtin;-fno-tree-loop-distribute-patterns")
endfunction()

# Host builds. A folder's host library h_<name> is its own kernel sources
# built with the host flags; a host test links its test files, the shims and
# the libraries it names.
#
# How they combine: the shims (tools/host) are the host environment (one
# thread, the current task, locks, allocation, the log) and the stand-ins
# for what a test does not link. They are linked as objects, always, and
# every shim is weak, so a strong definition replaces it: a test's own fake
# (its objects are linked first, also always) or a kernel object that the
# test pulls in. The folder libraries are archives, linked as one group so
# that calls between folders resolve whichever way round they go. An archive
# member is pulled only for a symbol that nothing linked so far defines, so
# it never displaces a shim or a fake on its own; once pulled for a symbol
# only it defines, its strong definitions win over the shims'.
set(QUARN_HOST_INCLUDES ${QUARN_INCLUDES} ${CMAKE_SOURCE_DIR}/tools/host)

# quarn_host_library(name [EXCLUDE files...])
# EXCLUDE names the folder's sources that only build for the kernel.
function(quarn_host_library name)
  cmake_parse_arguments(L "" "" "EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(x ${L_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  add_library(h_${name} STATIC ${srcs})
  target_include_directories(h_${name} PRIVATE ${QUARN_HOST_INCLUDES})
  target_compile_options(h_${name} PRIVATE ${QUARN_HOST_FLAGS})
endfunction()

# quarn_host_test(name SOURCES test files... [LIBS h_ libraries...])
# Sources are relative to the calling folder. A kernel object that nothing
# calls by name (one that only adds a record to a linker-gathered table) is
# never pulled from an archive: a test that needs it names its source.
function(quarn_host_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${QUARN_HOST_INCLUDES})
  target_compile_options(${name} PRIVATE ${QUARN_HOST_FLAGS})
  # Not position-independent: the kernel sources' tables of code
  # addresses (patch sites, exception fix-ups) live in read-only sections,
  # which in a PIE would need text relocations. Linker warnings fail the
  # link, as the compiler's do.
  target_link_options(${name} PRIVATE -fsanitize=address,undefined -no-pie -Wl,--fatal-warnings)
  target_link_libraries(${name} PRIVATE quarn_host_shims)
  if(T_LIBS)
    list(JOIN T_LIBS "," libs)
    target_link_libraries(${name} PRIVATE "$<LINK_GROUP:RESCAN,${libs}>")
  endif()
  target_link_libraries(${name} PRIVATE GTest::gtest_main)
  # The value-parameterised suites name their cases; without this the
  # parameter's bytes (addresses among them) would join each test's name.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS host TIMEOUT 300)
endfunction()
