# SPDX-License-Identifier: MIT
# Read by cpack for each generator before it packs: the dependencies of the packages.
if(CPACK_GENERATOR STREQUAL "DEB")
  # dpkg-shlibdeps computes them from the packaged ELF files as built (the staged copies
  # differ only by the bundle type and the run path) and from a program that links exactly
  # the libraries the shell loads at run time (no link records those). It wants a source
  # package's control file beside it; an empty one serves.
  file(STRINGS "${CPACK_CORVELLAN_DEBIAN_SHLIBDEPS_FILES}" files)
  set(arguments)
  foreach(file IN LISTS files)
    list(APPEND arguments "-e${file}")
  endforeach()
  set(work "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/debian")
  file(TOUCH "${work}/debian/control")
  execute_process(
    COMMAND dpkg-shlibdeps -O ${arguments}
    WORKING_DIRECTORY "${work}"
    OUTPUT_VARIABLE substvars ERROR_VARIABLE errors RESULT_VARIABLE result
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REMOVE_RECURSE "${work}")
  if(NOT result EQUAL 0 OR NOT substvars MATCHES "^shlibs:Depends=(.+)$")
    message(FATAL_ERROR "dpkg-shlibdeps found no dependencies for ${files}: ${errors}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  # rpmbuild's automatic requirements name a library by soname, as these do.
  set(requires)
  foreach(soname IN LISTS CPACK_CORVELLAN_RUNTIME_LOADED_LIBRARIES)
    list(APPEND requires "${soname}${CPACK_CORVELLAN_RPM_SONAME_SUFFIX}")
  endforeach()
  string(JOIN ", " CPACK_RPM_PACKAGE_REQUIRES ${requires})
endif()
