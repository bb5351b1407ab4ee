# SPDX-License-Identifier: MIT
# CPack's external generator runs this on the staged install tree (its programs already
# marked APP): lays out the AppDir, packs it into the AppImage <name>.AppImage (the
# project's own runtime followed by a squashfs file system) and packs the archive the
# shell's updater installs, a gzip-compressed tar whose one member is that image.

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
# AppRun is a link to the shell: the runtime's exec starts it directly, with no shell
# script in between (about 4 ms less at every start). The shell finds its library through
# its own real path, inside the image.
file(CREATE_LINK "usr/bin/${CPACK_PACKAGE_NAME}" "${appdir}/AppRun" SYMBOLIC)
# The staged entry names /usr/bin/<program>, the path of a system install; inside the image
# the program is named alone, as AppImage tools expect (the tools that integrate an image
# with the desktop write the image's own path there).
set(entry "${appdir}/usr/share/applications/${id}.desktop")
file(READ "${entry}" text)
string(REGEX REPLACE "\nExec=[^\n]*" "\nExec=${CPACK_PACKAGE_NAME} %u" text "${text}")
file(WRITE "${entry}" "${text}")
file(COPY "${entry}" DESTINATION "${appdir}")
file(COPY "${appdir}/usr/share/icons/hicolor/256x256/apps/${id}.png" DESTINATION "${appdir}")
file(CREATE_LINK "${id}.png" "${appdir}/.DirIcon" SYMBOLIC)
# The notices that the runtime's statically linked libraries ask to travel with it.
file(MAKE_DIRECTORY "${appdir}/usr/share/doc/${CPACK_PACKAGE_NAME}")
file(COPY_FILE "${CPACK_CORVELLAN_APPIMAGE_RUNTIME_NOTICES}"
     "${appdir}/usr/share/doc/${CPACK_PACKAGE_NAME}/appimage-runtime-notices.txt")

# The image: the runtime (src/appimage), then the AppDir as a squashfs file system
# compressed with zstd, the one decompressor the runtime carries; every file owned by
# root and dated 1970 inside, whoever packs it and when.
find_program(mksquashfs mksquashfs PATHS /usr/sbin /sbin)
if(NOT mksquashfs)
  message(FATAL_ERROR "mksquashfs not found (scripts/deps installs squashfs-tools)")
endif()
set(work "${CPACK_TOPLEVEL_DIRECTORY}/appimage")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
set(squashfs "${work}/image.squashfs")
execute_process(COMMAND ${mksquashfs} "${appdir}" "${squashfs}" -comp zstd -all-root -no-xattrs -noappend
                        -mkfs-time 0 -all-time 0 -no-progress -quiet
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "mksquashfs could not pack ${appdir}")
endif()
set(member "${work}/${name}.AppImage")
execute_process(COMMAND cat "${CPACK_CORVELLAN_APPIMAGE_RUNTIME}" "${squashfs}" OUTPUT_FILE "${member}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not write ${member}")
endif()
file(REMOVE "${squashfs}")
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
set(image "${CPACK_TOPLEVEL_DIRECTORY}/${name}.AppImage")
file(RENAME "${member}" "${image}")
file(REMOVE_RECURSE "${work}")
set(CPACK_EXTERNAL_BUILT_PACKAGES "${image}" "${archive}")
