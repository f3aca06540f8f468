# Installs the build into a fresh prefix and runs the installed tool:
# cmake -DBUILD=<build dir> -DPREFIX=<empty dir> -P install_check.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(file bin/plc-upgrade bin/plc-sim share/man/man1/plc-upgrade.1 share/man/man1/plc-sim.1)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
execute_process(COMMAND ${PREFIX}/bin/plc-upgrade --version RESULT_VARIABLE result
                OUTPUT_VARIABLE banner)
if(NOT result EQUAL 0 OR NOT banner MATCHES "^plc-upgrade ivo-utils-1\\.3\\.3-dev .* [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [A-Z][a-z][a-z] [ 1-3][0-9] [0-9][0-9][0-9][0-9]\n$")
  message(FATAL_ERROR "installed plc-upgrade --version gave ${result}: '${banner}'")
endif()
file(REMOVE_RECURSE ${PREFIX})
