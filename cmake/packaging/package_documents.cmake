# SPDX-License-Identifier: MIT
# CPack pre-build step: puts the licence and the notices (installed in
# share/doc/corvellan-core/) where each package family keeps them.
#   .deb  share/doc/<package>/copyright, in the machine-readable format, holding both,
#         and the Debian changelog of this native package, changelog.gz.
#   .rpm  share/licenses/<package>/, marked %license in the file list
#         (CPACK_RPM_USER_FILELIST).
#   AppImage  left as installed.
set(doc "${CPACK_TEMPORARY_DIRECTORY}${CPACK_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
set(license "${doc}/LICENSE")
set(notices "${doc}/NOTICES")
foreach(file IN ITEMS "${license}" "${notices}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "the install tree has no ${file}")
  endif()
endforeach()

# A text as the body of a field of a Debian control-style file: each line indented by
# one space, an empty line as " .".
function(corvellan_control_body text out)
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(body "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      string(APPEND body "\n .")
    else()
      string(APPEND body "\n ${line}")
    endif()
  endforeach()
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

if(CPACK_GENERATOR STREQUAL "DEB")
  file(READ "${license}" license_text)
  file(READ "${notices}" notices_text)
  # The copyright line of the licence names the holders of the Files: * paragraph.
  if(NOT license_text MATCHES "Copyright \\(c\\) ([^\n]+)")
    message(FATAL_ERROR "${license}: no copyright line")
  endif()
  set(holders "${CMAKE_MATCH_1}")
  corvellan_control_body("${license_text}" license_body)
  corvellan_control_body("${notices_text}" notices_body)
  file(WRITE "${doc}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${CPACK_PACKAGE_NAME}
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}
Source: ${CPACK_PACKAGE_HOMEPAGE_URL}

Files: *
Copyright: ${holders}
License: MIT${license_body}

Files: usr/bin/* usr/lib/${CPACK_PACKAGE_NAME}/*
Copyright: 2013-2017 Frank Denis <j at pureftpd dot org>
 2005, 2007, 2009 Colin Percival
 2012, 2013 Alexander Peslyak
License: ISC and BSD-2-clause
Comment: These programs carry libsodium, linked statically.${notices_body}
")
  file(REMOVE "${license}" "${notices}")

  # The changelog of a native package, compressed as Debian policy asks (gzip -9n: no
  # name or time stamp inside). Its date is the build's (SOURCE_DATE_EPOCH when set).
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(changelog "${CPACK_TOPLEVEL_DIRECTORY}/changelog")
  file(WRITE "${changelog}"
"${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) stable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
  execute_process(COMMAND gzip -9n -c "${changelog}" OUTPUT_FILE "${doc}/changelog.gz" RESULT_VARIABLE result)
  file(REMOVE "${changelog}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress the changelog")
  endif()
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(licenses "${CPACK_TEMPORARY_DIRECTORY}${CPACK_INSTALL_PREFIX}/share/licenses/${CPACK_PACKAGE_NAME}")
  file(MAKE_DIRECTORY "${licenses}")
  file(RENAME "${license}" "${licenses}/LICENSE")
  file(RENAME "${notices}" "${licenses}/NOTICES")
  file(GLOB left "${doc}/*")
  if(NOT left)
    file(REMOVE_RECURSE "${doc}")
  endif()
endif()
