# SPDX-License-Identifier: MIT
# CPack's external generator runs this on the staged install tree (its programs already
# marked APP): lays out the AppDir and packs the archive the shell's updater installs, a
# gzip-compressed tar whose one member, <name>.AppImage, is the program.
#
# The member is the AppImage that appimagetool makes from the AppDir (APPIMAGETOOL, or
# appimagetool on PATH). The tool is not packaged in Debian; without it the step makes the
# AppDir only and says so (the shell is an executable and its UI library, so no single
# file could stand in for the image).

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
if(DEFINED ENV{APPIMAGETOOL})
  set(appimagetool "$ENV{APPIMAGETOOL}")
else()
  find_program(appimagetool appimagetool)
endif()
if(NOT appimagetool)
  message(STATUS "appimagetool not found: made ${appdir} only; the AppImage and its archive need the tool "
                 "(set APPIMAGETOOL or put it on PATH)")
  set(CPACK_EXTERNAL_BUILT_PACKAGES "")
  return()
endif()
set(work "${CPACK_TOPLEVEL_DIRECTORY}/appimage")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
set(member "${work}/${name}.AppImage")
execute_process(COMMAND ${CMAKE_COMMAND} -E env ARCH=${CPACK_CORVELLAN_ARCH}
                        ${appimagetool} "${appdir}" "${member}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "appimagetool could not make ${member} from ${appdir}")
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
