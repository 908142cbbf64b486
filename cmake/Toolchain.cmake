# Compiler settings shared by every target.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Debug builds link with mold, for speed; a release with lld, which takes the start-up order
# below (this mold does not), or with mold when lld is missing.
find_program(MOLD_PROGRAM mold)
find_program(LLD_PROGRAM ld.lld)
set(CALDERMOSS_LINKER "")
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND LLD_PROGRAM)
  set(CALDERMOSS_LINKER lld)
elseif(MOLD_PROGRAM)
  set(CALDERMOSS_LINKER mold)
endif()
if(CALDERMOSS_LINKER)
  add_link_options(-fuse-ld=${CALDERMOSS_LINKER})
endif()

# Every program and library binds its calls when it is loaded, and its relocated data is then made
# read-only (full RELRO): the first-call resolver saves every vector register on the stack, in the
# middle of whatever work on secrets made the call.
add_link_options(LINKER:-z,now LINKER:-z,relro)

# A release is mostly start-up and glue code, where size costs more than speed buys: every page of
# it that start-up touches stays resident. So the release preset compiles at -O2 (the modules with
# the hot loops take -O3 back, see Modules.cmake) with each function and object in its own section;
# the linker drops what nothing reaches and keeps cold and start-up code apart from the rest.
# The functions that start-up runs are laid out together, in the order they first run, from
# cmake/startup-order.txt (scripts/startup-order writes it): scattered over the binary, they kept
# most of its pages resident. A name the code no longer has is skipped.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_link_options(LINKER:--gc-sections)
  if(CALDERMOSS_LINKER)
    add_link_options(LINKER:-z,keep-text-section-prefix)
  endif()
  if(CALDERMOSS_LINKER STREQUAL "lld")
    add_link_options(LINKER:--symbol-ordering-file=${PROJECT_SOURCE_DIR}/cmake/startup-order.txt
                     LINKER:--no-warn-symbol-ordering)
    # lld's own build id has 8 bytes; a crash report names the executable by a debug id made of
    # the first 16, so a release takes the 20 bytes the other linkers give.
    add_link_options(LINKER:--build-id=sha1)
  endif()
endif()

add_compile_options(
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough)

if(CALDERMOSS_WERROR)
  add_compile_options(-Werror)
endif()

if(CALDERMOSS_SANITIZE)
  # An undefined-behaviour check traps instead of calling the report routine. The routine needs a
  # record for each check, with pointers the loader relocates, so every module's records became
  # private pages of every process: about 470 MB in each `app`, and a second and a half of start.
  # The checks are the same; a trap reaches the tests as SIGILL, with its stack printed by
  # AddressSanitizer (handle_sigill, set for every test).
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -fsanitize-undefined-trap-on-error)
  add_link_options(-fsanitize=address,undefined)
endif()

if(CALDERMOSS_TSAN)
  if(CALDERMOSS_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot share a build")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
