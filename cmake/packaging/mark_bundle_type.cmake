# SPDX-License-Identifier: MIT
# CPack pre-build step, run once the install tree is staged and before it is packed:
# writes the bundle type code of the package being made (DEB, RPM, or APP for the
# AppImage) into every installed program that carries the marker, so the shell knows how
# it was installed and how to update itself.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(code DEB)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(code RPM)
elseif(CPACK_GENERATOR STREQUAL "External")
  set(code APP)
else()
  message(FATAL_ERROR "no bundle type for packages made by the CPack generator ${CPACK_GENERATOR}")
endif()

foreach(program IN LISTS CPACK_CORVELLAN_MARKED_PROGRAMS)
  set(path "${CPACK_TEMPORARY_DIRECTORY}${CPACK_INSTALL_PREFIX}/${program}")
  execute_process(COMMAND ${CPACK_CORVELLAN_PYTHON} ${CPACK_CORVELLAN_PACKAGE_BUNDLE_TYPE} ${path} ${code}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not write the bundle type ${code} into ${path}")
  endif()
endforeach()
