# SPDX-License-Identifier: MIT
# Run by `cmake --install` (data/CMakeLists.txt): installs the desktop entry with the
# program's absolute path as its Exec, under the prefix of this install (which
# `--prefix` may change after configuring). So an install under ~/.local starts from a
# link or a menu even when ~/.local/bin is not on the session's PATH.
#
# In: CORVELLAN_DESKTOP_ENTRY (the template), CORVELLAN_DESKTOP_PROGRAM (the program,
# relative to the prefix), CORVELLAN_DESKTOP_DESTINATION (the folder, relative to the
# prefix), CORVELLAN_DESKTOP_WORK (a scratch folder of the build).

# The path as one argument of the Desktop Entry Specification's Exec key: quoted when it
# holds a reserved character, with ", `, $ and \ escaped inside the quotes; % doubled; and
# then every \ doubled again, as in any string value of the file.
function(corvellan_desktop_exec_argument path out)
  if(path MATCHES "[\n\r\t]")
    message(FATAL_ERROR "the install prefix holds a control character, which a desktop entry cannot name: ${path}")
  endif()
  set(argument "${path}")
  string(REPLACE "%" "%%" argument "${argument}")
  if(argument MATCHES "[] \"'\\\\><~|&;$*?#()`[]")
    string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" argument "${argument}")
    set(argument "\"${argument}\"")
  endif()
  string(REPLACE "\\" "\\\\" argument "${argument}")
  set(${out} "${argument}" PARENT_SCOPE)
endfunction()

if(IS_ABSOLUTE "${CORVELLAN_DESKTOP_PROGRAM}")
  set(program "${CORVELLAN_DESKTOP_PROGRAM}")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${CORVELLAN_DESKTOP_PROGRAM}")
endif()
cmake_path(NORMAL_PATH program)
corvellan_desktop_exec_argument("${program}" CORVELLAN_EXEC)
get_filename_component(name "${CORVELLAN_DESKTOP_ENTRY}" NAME)
configure_file("${CORVELLAN_DESKTOP_ENTRY}" "${CORVELLAN_DESKTOP_WORK}/${name}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${CORVELLAN_DESKTOP_DESTINATION}" TYPE FILE
     FILES "${CORVELLAN_DESKTOP_WORK}/${name}")
