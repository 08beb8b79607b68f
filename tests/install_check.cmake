# Installs the build into a scratch prefix and checks it as a host's build would:
# the files and their folders, the SONAME, the exported surface, the headers
# compiled as C with the pkg-config flags, and find_package(vorcm).
cmake_policy(SET CMP0057 NEW)
set(prefix ${BUILD_DIR}/install-check)
file(REMOVE_RECURSE ${prefix})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f lib/libvorcm.so lib/libvorcm.so.1 lib/pkgconfig/vorcm.pc
          lib/cmake/vorcm/vorcmConfig.cmake
          include/osd/inc/vorcapi.h include/osd/inc/vorccm.h include/osd/cm/cmdll.h
          include/osd/cmsrvr/unixinc.h include/osd/cmsrvr/cmmsg.h include/osd/cmsrvr/list.h
          include/osd/wdd/dll/wddapi.h include/rdbms/src/hdir/skgxn.h
          include/rdbms/src/hdir/skg.h include/rdbms/src/hdir/slos.h
          bin/vorcmd lib/systemd/system/vorcmd.service vorcm/admin/vorcm.conf.sample)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

run(readelf -d ${prefix}/lib/libvorcm.so)
if(NOT out MATCHES "Library soname: \\[libvorcm\\.so\\.1\\]")
  message(FATAL_ERROR "SONAME is not libvorcm.so.1:\n${out}")
endif()

# The exported surface: exactly the names of tests/exported.txt, each of its kind.
file(STRINGS ${SOURCE_DIR}/tests/exported.txt entries REGEX "^(function|data) ")
run(nm -D --defined-only --format=posix ${prefix}/lib/libvorcm.so)
string(REPLACE "\n" ";" lines "${out}")
set(exported)
foreach(line ${lines})
  if(line MATCHES "^([^ @]+)[^ ]* ([A-Za-z]) ")
    set(name ${CMAKE_MATCH_1})
    set(type_${name} ${CMAKE_MATCH_2})
    if(NOT name STREQUAL "VORCM_1")
      list(APPEND exported ${name})
    endif()
  endif()
endforeach()
set(expected)
foreach(entry ${entries})
  string(REGEX MATCH "^(function|data) +(.+)$" _ "${entry}")
  set(kind ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  list(APPEND expected ${name})
  if(NOT name IN_LIST exported)
    message(FATAL_ERROR "not exported: ${name}")
  endif()
  if(kind STREQUAL "function" AND NOT type_${name} STREQUAL "T")
    message(FATAL_ERROR "${name} is not exported as a function (${type_${name}})")
  endif()
  if(kind STREQUAL "data" AND NOT type_${name} MATCHES "^[BDRV]$")
    message(FATAL_ERROR "${name} is not exported as data (${type_${name}})")
  endif()
endforeach()
foreach(name ${exported})
  if(NOT name IN_LIST expected)
    message(FATAL_ERROR "exported but not part of the interface: ${name}")
  endif()
endforeach()

# The daemon runs from the prefix, finds the installed library, and the unit names it.
run(${prefix}/bin/vorcmd --help)
if(NOT out MATCHES "${prefix}/vorcm/admin/vorcm.conf")
  message(FATAL_ERROR "vorcmd does not look for its configuration under the prefix:\n${out}")
endif()
file(READ ${prefix}/lib/systemd/system/vorcmd.service unit)
if(NOT unit MATCHES "ExecStart=${prefix}/bin/vorcmd --foreground")
  message(FATAL_ERROR "the unit does not start the installed daemon:\n${unit}")
endif()

# The headers as C, with the flags pkg-config gives.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(pkg-config --cflags --libs vorcm)
string(STRIP "${out}" pcflags)
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
separate_arguments(cflags UNIX_COMMAND "${C_FLAGS}")
run(${C_COMPILER} ${cflags} -std=c11 -Wall -Wextra -Werror ${SOURCE_DIR}/tests/consumer/consumer.c
    ${pcflags} -o ${prefix}/consumer-pc)
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
run(${prefix}/consumer-pc)

# find_package(vorcm) and the target vorcm::vorcm.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${prefix}/consumer-build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}")
run(${CMAKE_COMMAND} --build ${prefix}/consumer-build)
run(${prefix}/consumer-build/consumer)
message(STATUS "install check passed: ${prefix}")
