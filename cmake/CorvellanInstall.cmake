# SPDX-License-Identifier: MIT
# The install layout of the shell, and the lists the packaging step works from.
#
#   corvellan_install_program(<target>)
#       An executable in bin/. It carries the bundle type marker: the packaging step
#       writes the package's bundle type code into the installed copy.
#   corvellan_install_private_library(<target>)
#       A shared library of the shell's own, in lib/corvellan-core/ (not on the
#       loader's search path). Every program installed with the function above finds it through
#       an $ORIGIN-relative run path, so the tree works wherever it is unpacked (a prefix,
#       a package, an AppDir).
#   corvellan_installs_output_of(<target>)
#       Any other target whose output is installed (icons drawn at build time).
#   corvellan_runtime_loaded_library(<soname>)
#       A library the shell loads itself (dlopen) and so does not link: the packages
#       depend on it all the same.
# Included by every folder that installs something; it only defines and reads.
include(GNUInstallDirs)

# The application id is the configuration's identifier: the desktop entry, the AppStream
# file and the icons are named after it, and the shell names its window class after it.
# Read from the configuration itself, so the two cannot drift apart.
function(corvellan_read_config_text name out)
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/config/config.cpp line REGEX "${name} = \"[^\"]+\"")
  if(NOT line MATCHES "${name} = \"([^\"]+)\"")
    message(FATAL_ERROR "src/config/config.cpp: no ${name} text found")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
corvellan_read_config_text(kIdentifier CORVELLAN_APP_ID)
corvellan_read_config_text(kVersion config_version)
if(NOT config_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "the configuration's version ${config_version} differs from the project version ${PROJECT_VERSION}")
endif()

# The private library folder: lib/corvellan-core under the prefix, on every distribution
# (the FHS place for a package's internal binaries; Debian's and Fedora's policies allow it
# alike), so the .deb and the .rpm share one layout and the programs one run path. Not a
# multiarch folder (lib/<triplet>/ exists on Debian-family systems only) nor lib/ itself:
# the loader cache has no business with these libraries.
set(CORVELLAN_INSTALL_PRIVATE_LIBDIR lib/${PROJECT_NAME})

function(corvellan_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVELLAN_INSTALLED_PROGRAMS ${target})
  corvellan_installs_output_of(${target})
  set_property(GLOBAL APPEND PROPERTY CORVELLAN_MARKED_PROGRAMS ${CMAKE_INSTALL_BINDIR}/${name})
endfunction()

function(corvellan_install_private_library target)
  install(TARGETS ${target} LIBRARY DESTINATION ${CORVELLAN_INSTALL_PRIVATE_LIBDIR})
  set_property(GLOBAL PROPERTY CORVELLAN_HAS_PRIVATE_LIBRARIES ON)
  corvellan_installs_output_of(${target})
endfunction()

# Records a target whose output the install rules take (the packaging step builds them).
function(corvellan_installs_output_of target)
  set_property(GLOBAL APPEND PROPERTY CORVELLAN_INSTALLED_TARGETS ${target})
endfunction()

function(corvellan_runtime_loaded_library soname)
  set_property(GLOBAL APPEND PROPERTY CORVELLAN_RUNTIME_LOADED_LIBRARIES ${soname})
endfunction()

# Called once all install rules are known: gives the programs their run path when there
# are private libraries (and none otherwise, so the loader searches no missing folder):
# the private folder as installed, then the program's own folder, where the build folder
# keeps the libraries. The link writes both, so nothing is relinked at install (CMake's own
# build run path would end in an empty entry, which the loader reads as the current
# directory); the installed copy keeps only the first, since its own folder (bin/) holds no
# library (and rpmlint refuses a run path outside the library folders).
function(corvellan_finish_install_rules)
  get_property(has_private GLOBAL PROPERTY CORVELLAN_HAS_PRIVATE_LIBRARIES)
  get_property(programs GLOBAL PROPERTY CORVELLAN_INSTALLED_PROGRAMS)
  if(has_private)
    file(RELATIVE_PATH rel /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CORVELLAN_INSTALL_PRIVATE_LIBDIR})
    foreach(program IN LISTS programs)
      set_target_properties(${program} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
                                                  INSTALL_RPATH "\$ORIGIN/${rel};\$ORIGIN")
      get_target_property(name ${program} OUTPUT_NAME)
      if(NOT name)
        set(name ${program})
      endif()
      install(CODE "
        set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${name}\")
        file(READ_ELF \"\${file}\" RUNPATH runpath)
        if(runpath STREQUAL \"\$ORIGIN/${rel};\$ORIGIN\")
          file(RPATH_CHANGE FILE \"\${file}\" OLD_RPATH \"\$ORIGIN/${rel}:\$ORIGIN\" NEW_RPATH \"\$ORIGIN/${rel}\")
        endif()
      ")
    endforeach()
  endif()
endfunction()
