# Builds the Debian packages of a build tree and checks them as Debian would:
# cmake -DBUILD=<build dir> -DSOURCE=<source dir> -DOUT=<empty dir>
#       -DPACKAGE_VERSION=<the packages' version> -DPROJECT_VERSION=<project()'s>
#       [-DLINTIAN=<lintian>] [-DMAN=<man>] -P package_check.cmake
#
# - two packages, plc-upgrade and plc-sim, named after PACKAGE_VERSION, which
#   ends in +sim exactly when the build has the simulator's PIB digests (a
#   configure with other digests, made here, has the plain version);
# - Depends from dpkg-shlibdeps: libc6, libstdc++6, and for plc-upgrade
#   libpcap0.8 and libsystemd0, as the operator's guide lists them;
# - a synopsis and an extended description, plc-sim's with its warning;
# - binaries stripped, manual pages gzip -9n in man8 (man1 for plc-sim) and
#   found by man, /usr/share/doc/<package>/copyright and changelog.gz;
# - lintian, where it is installed, reports no error and no warning
#   at all (the packaging section of CMakeLists.txt says why none is overridden).
set(failures "")
macro(fail message)
  list(APPEND failures "${message}")
endmacro()
macro(expect_in text needle message)
  string(FIND "${text}" "${needle}" position)
  if(position EQUAL -1)
    fail("${message}")
  endif()
endmacro()
macro(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors)
endmacro()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
run(${CMAKE_CPACK_COMMAND} --config ${BUILD}/CPackConfig.cmake -G DEB -B ${OUT})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed (${result}):\n${output}\n${errors}")
endif()

# The build's digests against the simulator's own: +sim exactly when they are
# the same.
file(STRINGS ${BUILD}/CMakeCache.txt digests REGEX "^PLC_PIB_DIGEST_[12]:")
list(TRANSFORM digests REPLACE "^[^=]*=" "")
string(TOLOWER "${digests}" digests)
run(${BUILD}/sim/plc-sim --print-digests)
string(REGEX REPLACE "variant [12] ([0-9a-f]+)\n" "\\1;" sim_digests "${output}")
string(REGEX REPLACE ";$" "" sim_digests "${sim_digests}")
if(digests STREQUAL sim_digests)
  set(expected ${PROJECT_VERSION}+sim)
else()
  set(expected ${PROJECT_VERSION})
endif()
if(NOT PACKAGE_VERSION STREQUAL expected)
  fail("version ${PACKAGE_VERSION}, not ${expected} (digests ${digests}, plc-sim's ${sim_digests})")
endif()

foreach(package plc-upgrade plc-sim)
  file(GLOB deb ${OUT}/${package}_*.deb)
  list(LENGTH deb count)
  if(NOT count EQUAL 1)
    file(GLOB made ${OUT}/*.deb)
    message(FATAL_ERROR "not one package ${package}_*.deb; made: ${made}")
  endif()
  get_filename_component(deb_name ${deb} NAME)
  expect_in("${deb_name}" "${package}_${PACKAGE_VERSION}_" "${package}: file name ${deb_name}")
  set(deb_${package} ${deb})

  run(dpkg-deb --field ${deb} Version Depends Description)
  set(fields_${package} "${output}")
  expect_in("${output}" "Version: ${PACKAGE_VERSION}\n" "${package}: version in\n${output}")
  foreach(library libc6 libstdc++6)
    expect_in("${output}" " ${library} (" "${package}: no ${library} in Depends:\n${output}")
  endforeach()
  # A synopsis, then an extended description of at least two paragraphs.
  if(NOT output MATCHES "Description: [^\n]+\n [^\n]+\n( [^\n]+\n)* [.]\n [^\n]+")
    fail("${package}: no extended description:\n${output}")
  endif()

  set(root ${OUT}/root-${package})
  run(dpkg-deb --extract ${deb} ${root})
  if(NOT result EQUAL 0)
    fail("${package}: dpkg-deb --extract failed: ${errors}")
  endif()
  foreach(file copyright changelog.gz)
    if(NOT EXISTS ${root}/usr/share/doc/${package}/${file})
      fail("${package}: no /usr/share/doc/${package}/${file}")
    endif()
  endforeach()
  file(READ ${root}/usr/share/doc/${package}/copyright copyright)
  expect_in("${copyright}" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
            "${package}: copyright not in DEP-5 format")
  run(gzip -dc ${root}/usr/share/doc/${package}/changelog.gz)
  expect_in("${output}" "plc-upgrade (${PACKAGE_VERSION}) " "${package}: changelog not of ${PACKAGE_VERSION}")
endforeach()

# Which package holds what.
set(root ${OUT}/root-plc-upgrade)
set(sim_root ${OUT}/root-plc-sim)
foreach(library libpcap0.8 libsystemd0)
  expect_in("${fields_plc-upgrade}" " ${library} (" "plc-upgrade: no ${library} in Depends")
endforeach()
expect_in("${fields_plc-sim}" "never run plc-sim on an interface of a real" "plc-sim: no warning in its description")
if(EXISTS ${root}/usr/bin/plc-sim OR EXISTS ${sim_root}/usr/bin/plc-upgrade)
  fail("the simulator and the tools share a package")
endif()
foreach(binary ${root}/usr/bin/plc-upgrade ${root}/usr/bin/plcctl ${sim_root}/usr/bin/plc-sim)
  run(readelf --section-headers ${binary})
  if(NOT result EQUAL 0 OR output MATCHES "[.]symtab|[.]debug_")
    fail("missing or not stripped: ${binary}")
  endif()
endforeach()

foreach(page ${root}/usr/share/man/man8/plc-upgrade.8.gz ${root}/usr/share/man/man8/plcctl.8.gz
             ${sim_root}/usr/share/man/man1/plc-sim.1.gz ${root}/usr/share/doc/plc-upgrade/changelog.gz)
  if(NOT EXISTS ${page})
    fail("not packaged: ${page}")
    continue()
  endif()
  # gzip -9n: no name (flag byte 3 is 0), no time stamp (bytes 4 to 7 are 0),
  # maximum compression (byte 8 is 2).
  file(READ ${page} header LIMIT 9 HEX)
  if(NOT header STREQUAL "1f8b08000000000002")
    fail("not gzip -9n: ${page} (${header})")
  endif()
endforeach()
file(GLOB_RECURSE man1 ${root}/usr/share/man/man1/*)
if(man1)
  fail("plc-upgrade has pages in man1: ${man1}")
endif()
if(MAN)
  foreach(name plc-upgrade plcctl)
    run(${CMAKE_COMMAND} -E env MANPATH=${root}/usr/share/man ${MAN} -w ${name})
    if(NOT output STREQUAL "${root}/usr/share/man/man8/${name}.8.gz\n")
      fail("man -w ${name} finds '${output}' ${errors}")
    endif()
  endforeach()
endif()

if(LINTIAN)
  # Both packages in one run: lintian's start-up is most of its time.
  run(${LINTIAN} --fail-on error,warning ${deb_plc-upgrade} ${deb_plc-sim})
  if(NOT result EQUAL 0 OR output MATCHES "(^|\n)[EW]: ")
    fail("lintian (${result}):\n${output}${errors}")
  endif()
endif()

# A build for real products (other digests) has the plain version: its
# configure step alone says so.
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${OUT}/real -DPLC_TESTS=OFF
    -DPLC_PIB_DIGEST_1=0000000000000000000000000000000000000000000000000000000000000001
    -DPLC_PIB_DIGEST_2=0000000000000000000000000000000000000000000000000000000000000002)
if(NOT result EQUAL 0)
  fail("configure with other digests failed:\n${errors}")
else()
  file(STRINGS ${OUT}/real/CPackConfig.cmake real_version REGEX "^set[(]CPACK_PACKAGE_VERSION ")
  if(NOT real_version STREQUAL "set(CPACK_PACKAGE_VERSION \"${PROJECT_VERSION}\")")
    fail("with other digests: ${real_version}")
  endif()
  # The tools' version banner, built from this header, has it too.
  file(STRINGS ${OUT}/real/generated/cli/version.h real_banner REGEX "PLC_VERSION ")
  if(NOT real_banner STREQUAL "#define PLC_VERSION \"${PROJECT_VERSION}\"")
    fail("with other digests, the banner's version: ${real_banner}")
  endif()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "the Debian packages:\n  ${text}")
endif()
file(REMOVE_RECURSE ${OUT})
if(NOT LINTIAN)
  # The test's SKIP_REGULAR_EXPRESSION: every other check passed.
  message("skipped: lintian is not installed (scripts/bootstrap installs it)")
endif()
