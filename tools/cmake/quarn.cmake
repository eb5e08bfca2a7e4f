# Build rules shared by every folder.
#
# Kernel code: every *.cpp, *.c and *.S directly in a folder that calls
# quarn_kernel_folder() goes into that folder's object library, which both
# kernel images link. In-kernel suites are tests/ktest_*.cpp and go into the
# test image only. Host tests are declared with quarn_host_test() and compile
# the kernel's own sources with the host shims.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE QUARN_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

set(QUARN_KERNEL_CXX_FLAGS
    -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-use-cxa-atexit -fno-asynchronous-unwind-tables -fno-unwind-tables)
set(QUARN_KERNEL_COMMON_FLAGS
    -nostdinc -isystem ${QUARN_GCC_INCLUDE} -D_LIBC_LIMITS_H_
    -m64 -mcmodel=kernel -mno-red-zone -mpreferred-stack-boundary=3 -mgeneral-regs-only -mno-sse -mno-mmx -mno-sse2
    -mno-3dnow -mno-avx -fno-pic -fno-pie -fno-stack-protector -fno-omit-frame-pointer
    -fno-optimize-sibling-calls -fno-strict-aliasing -fno-common -ffunction-sections
    -O2 -g -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
    --param=min-pagesize=0 -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

set(QUARN_HOST_FLAGS -std=gnu++20 -DQUARN_HOST -include ${CMAKE_SOURCE_DIR}/tools/host/host_names.h
    -fno-builtin -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined
    -fno-sanitize-recover=undefined -Wall -Wextra -Wno-unused-parameter
    -Wno-missing-field-initializers)

set(QUARN_INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/include2
    ${CMAKE_BINARY_DIR}/generated)

define_property(GLOBAL PROPERTY QUARN_KERNEL_LIBS BRIEF_DOCS "kernel object libraries" FULL_DOCS "x")
define_property(GLOBAL PROPERTY QUARN_KTEST_LIBS BRIEF_DOCS "in-kernel suite libraries" FULL_DOCS "x")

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
  file(GLOB ksrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/ktest_*.cpp)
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

# quarn_host_test(name SOURCES kernel sources and test files...)
# Sources are relative to the calling folder. The shims are linked in.
function(quarn_host_test name)
  cmake_parse_arguments(T "" "" "SOURCES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${QUARN_INCLUDES} ${CMAKE_SOURCE_DIR}/tools/host)
  target_compile_options(${name} PRIVATE ${QUARN_HOST_FLAGS})
  target_link_options(${name} PRIVATE -fsanitize=address,undefined)
  target_link_libraries(${name} PRIVATE quarn_host_shims GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS host TIMEOUT 300)
endfunction()
