# SPDX-License-Identifier: MIT
# CPack's external generator runs this on the staged install tree (its programs already
# marked APP): lays out the AppDir and packs the archive the shell's updater installs, a
# gzip-compressed tar whose one member, <name>.AppImage, is the program.
#
# The member is the AppImage that appimagetool makes from the AppDir when the tool is at
# hand (APPIMAGETOOL, or appimagetool on PATH). Without it the member is the program
# itself, which serves while the shell is one self-contained file; once the install tree
# holds more than one program file, the archive needs the tool and the step says so.

set(id ${CPACK_CORVELLAN_APP_ID})
set(name ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_CORVELLAN_ARCH})
set(staged "${CPACK_TEMPORARY_DIRECTORY}${CPACK_INSTALL_PREFIX}")
set(appdir "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_NAME}.AppDir")
list(GET CPACK_CORVELLAN_MARKED_PROGRAMS 0 program)

# The AppDir: the install tree under usr/, and at its top the entry point AppRun, the
# desktop entry and the icon (also as .DirIcon), as AppImage tools expect.
file(REMOVE_RECURSE "${appdir}")
file(MAKE_DIRECTORY "${appdir}")
file(COPY "${staged}/" DESTINATION "${appdir}/usr")
configure_file("${CMAKE_CURRENT_LIST_DIR}/AppRun.in" "${appdir}/AppRun" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY "${appdir}/usr/share/applications/${id}.desktop" DESTINATION "${appdir}")
file(COPY "${appdir}/usr/share/icons/hicolor/256x256/apps/${id}.png" DESTINATION "${appdir}")
file(CREATE_LINK "${id}.png" "${appdir}/.DirIcon" SYMBOLIC)

# The archive's member.
set(work "${CPACK_TOPLEVEL_DIRECTORY}/appimage")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
set(member "${work}/${name}.AppImage")
if(DEFINED ENV{APPIMAGETOOL})
  set(appimagetool "$ENV{APPIMAGETOOL}")
else()
  find_program(appimagetool appimagetool)
endif()
if(appimagetool)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ARCH=${CPACK_CORVELLAN_ARCH}
                          ${appimagetool} "${appdir}" "${member}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "appimagetool could not make ${member} from ${appdir}")
  endif()
else()
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${appdir}/usr/*")
  set(elf_files)
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK "${file}")
      file(READ "${file}" magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        list(APPEND elf_files "${file}")
      endif()
    endif()
  endforeach()
  if(NOT elf_files STREQUAL "${appdir}/usr/${program}")
    message(FATAL_ERROR "the AppImage archive needs appimagetool (set APPIMAGETOOL or put it on PATH): "
                        "the program is more than one file: ${elf_files}")
  endif()
  message(STATUS "appimagetool not found: the AppImage archive holds the program itself")
  file(COPY_FILE "${appdir}/usr/${program}" "${member}")
endif()
file(CHMOD "${member}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Owned by root in the archive, whoever packs it; the permission bits are what the updater
# gives the installed file.
set(archive "${CPACK_TOPLEVEL_DIRECTORY}/${name}.AppImage.tar.gz")
execute_process(COMMAND tar --create --gzip --file "${archive}" --owner=0 --group=0 --numeric-owner
                            --directory "${work}" "${name}.AppImage"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "tar could not pack ${archive}")
endif()
file(REMOVE_RECURSE "${work}")
set(CPACK_EXTERNAL_BUILT_PACKAGES "${archive}")
