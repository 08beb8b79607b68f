# Installs the build into a scratch DESTDIR and checks it as a host's build would:
# the files in their configured folders, the SONAME, the exported surface, the
# daemon on its own, the headers compiled as C with the pkg-config flags, and
# find_package(vorcm). The folders come from the build's configuration (PREFIX,
# LIBDIR, INCLUDEDIR, BINDIR, SBINDIR, CONFIG_HOME, UNIT_DIR, SYSCONFDIR,
# MANDIR, all absolute).
cmake_policy(SET CMP0057 NEW)
set(destdir ${BUILD_DIR}/install-check)
file(REMOVE_RECURSE ${destdir})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} -E env DESTDIR=${destdir} ${CMAKE_COMMAND} --install ${BUILD_DIR})

set(lib ${destdir}${LIBDIR})
set(inc ${destdir}${INCLUDEDIR}/vorcm)
foreach(f ${lib}/libvorcm.so ${lib}/libvorcm.so.1 ${lib}/pkgconfig/vorcm.pc
          ${lib}/cmake/vorcm/vorcmConfig.cmake
          ${inc}/osd/inc/vorcapi.h ${inc}/osd/inc/vorccm.h ${inc}/osd/cm/cmdll.h
          ${inc}/osd/cmsrvr/unixinc.h ${inc}/osd/cmsrvr/cmmsg.h ${inc}/osd/cmsrvr/list.h
          ${inc}/osd/wdd/dll/wddapi.h ${inc}/rdbms/src/hdir/skgxn.h
          ${inc}/rdbms/src/hdir/skg.h ${inc}/rdbms/src/hdir/slos.h
          ${destdir}${SBINDIR}/vorcmd ${destdir}${BINDIR}/vorcmctl
          ${destdir}${UNIT_DIR}/vorcmd.service ${destdir}${UNIT_DIR}/vorcmd-cluster.service
          ${destdir}${SYSCONFDIR}/default/vorcmd
          ${destdir}${CONFIG_HOME}/vorcm/admin/vorcm.conf.sample
          ${destdir}${MANDIR}/man3/libvorcm.3.gz ${destdir}${MANDIR}/man5/vorcm.conf.5.gz
          ${destdir}${MANDIR}/man7/vorcm-cluster.7.gz
          ${destdir}${MANDIR}/man8/vorcmd.8.gz ${destdir}${MANDIR}/man1/vorcmctl.1.gz)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# The headers keep to the project's own folder.
foreach(generic osd rdbms)
  if(EXISTS ${destdir}${INCLUDEDIR}/${generic})
    message(FATAL_ERROR "headers installed into the generic folder ${INCLUDEDIR}/${generic}")
  endif()
endforeach()

run(readelf -d ${lib}/libvorcm.so)
if(NOT out MATCHES "Library soname: \\[libvorcm\\.so\\.1\\]")
  message(FATAL_ERROR "SONAME is not libvorcm.so.1:\n${out}")
endif()

# The exported surface: exactly the names of tests/exported.txt, each of its kind.
file(STRINGS ${SOURCE_DIR}/tests/exported.txt entries REGEX "^(function|data) ")
run(nm -D --defined-only --format=posix ${lib}/libvorcm.so)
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

# The daemon stands alone: it does not load the client library, and it reads
# the configured home's file wherever it is run from.
run(readelf -d ${destdir}${SBINDIR}/vorcmd)
if(out MATCHES "libvorcm")
  message(FATAL_ERROR "vorcmd links the client library:\n${out}")
endif()
run(${CMAKE_COMMAND} -E env --unset=VCMS_HOME ${destdir}${SBINDIR}/vorcmd --help)
if(NOT out MATCHES "[ (]${CONFIG_HOME}/vorcm/admin/vorcm\\.conf")
  message(FATAL_ERROR "vorcmd does not read ${CONFIG_HOME}/vorcm/admin/vorcm.conf:\n${out}")
endif()
# Each unit starts the installed daemon with its backend and the options of
# the installed environment file.
foreach(unit_backend vorcmd.service:local vorcmd-cluster.service:corosync)
  string(REPLACE ":" ";" unit_backend ${unit_backend})
  list(GET unit_backend 0 name)
  list(GET unit_backend 1 backend)
  file(READ ${destdir}${UNIT_DIR}/${name} unit)
  if(NOT unit MATCHES "\nExecStart=${SBINDIR}/vorcmd --foreground --backend ${backend} \\$VORCMD_OPTIONS\n"
     OR NOT unit MATCHES "\nEnvironmentFile=-${SYSCONFDIR}/default/vorcmd\n")
    message(FATAL_ERROR "${name} does not start the installed daemon with its options:\n${unit}")
  endif()
endforeach()

# The headers as C, with the flags pkg-config gives for the installed tree.
set(ENV{PKG_CONFIG_PATH} ${lib}/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${destdir})
run(pkg-config --cflags --libs vorcm)
string(STRIP "${out}" pcflags)
if(NOT pcflags MATCHES "-I${destdir}${INCLUDEDIR}/vorcm( |$)")
  message(FATAL_ERROR "pkg-config does not add ${INCLUDEDIR}/vorcm: ${pcflags}")
endif()
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
separate_arguments(cflags UNIX_COMMAND "${C_FLAGS}")
run(${C_COMPILER} ${cflags} -std=c11 -Wall -Wextra -Werror ${SOURCE_DIR}/tests/consumer/consumer.c
    ${pcflags} -o ${destdir}/consumer-pc)
set(ENV{LD_LIBRARY_PATH} ${lib})
run(${destdir}/consumer-pc)

# find_package(vorcm) and the target vorcm::vorcm.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${destdir}/consumer-build
    -DCMAKE_PREFIX_PATH=${destdir}${PREFIX} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}")
run(${CMAKE_COMMAND} --build ${destdir}/consumer-build)
run(${destdir}/consumer-build/consumer)
message(STATUS "install check passed: ${destdir}")
