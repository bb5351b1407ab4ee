# SPDX-License-Identifier: MIT
# Packages made with CPack from the install rules, in the build folder:
#
#   cpack -G DEB        corvellan-core_<version>_<arch>.deb
#   cpack -G RPM        corvellan-core-<version>-1.<arch>.rpm
#   cpack -G External   the AppDir, corvellan-core-<version>-<arch>.AppImage and its .tar.gz
#   cpack               all three (scripts/package does this after building)
#
# Each generator stages the install tree, then a pre-build step writes the package's
# bundle type code (DEB, RPM, APP) into every installed program that carries the marker,
# then the package is made from the staged tree. The lists come from the install rules
# (cmake/CorvellanInstall.cmake), so a new program or private library needs no change here.
include(${PROJECT_SOURCE_DIR}/cmake/CorvellanInstall.cmake)

# The AppImage's runtime, the head of the image (src/appimage): built for packaging only.
add_subdirectory(${PROJECT_SOURCE_DIR}/src/appimage ${PROJECT_BINARY_DIR}/src/appimage)
# The update client loads libcurl itself (src/update_helper/http_client.cpp), so no link records
# it: the packages name it beside the linked libraries.
corvellan_runtime_loaded_library(libcurl.so.4)

corvellan_finish_install_rules()

# cpack installs what is built and builds nothing itself (by default it would build every
# target, the slow second build for the update tests among them): scripts/package builds
# the target corvellan_packaged, which holds everything the install rules take, first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# A program that links every runtime-loaded library and nothing of its own: the Debian
# package computes their dependencies from it with dpkg-shlibdeps, together with those of
# the packaged ELF files. Built, never installed.
get_property(runtime_loaded GLOBAL PROPERTY CORVELLAN_RUNTIME_LOADED_LIBRARIES)
add_executable(corvellan_runtime_loaded_needs ${PROJECT_SOURCE_DIR}/cmake/packaging/runtime_loaded_needs.c)
set(needs_link -Wl,--no-as-needed)
foreach(soname IN LISTS runtime_loaded)
  list(APPEND needs_link -l:${soname})
endforeach()
target_link_libraries(corvellan_runtime_loaded_needs PRIVATE ${needs_link})
set_target_properties(corvellan_runtime_loaded_needs PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)

get_property(installed_targets GLOBAL PROPERTY CORVELLAN_INSTALLED_TARGETS)
# The ELF files the packages hold, as built, and the program above: the files the Debian
# package's dependencies are computed from (generator_config.cmake).
set(shlibdeps_files)
foreach(target IN LISTS installed_targets)
  get_target_property(type ${target} TYPE)
  if(type MATCHES "^(EXECUTABLE|MODULE_LIBRARY|SHARED_LIBRARY)$")
    list(APPEND shlibdeps_files "$<TARGET_FILE:${target}>")
  endif()
endforeach()
list(APPEND shlibdeps_files "$<TARGET_FILE:corvellan_runtime_loaded_needs>")
string(JOIN "\n" shlibdeps_content ${shlibdeps_files})
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/debian_shlibdeps_files CONTENT "${shlibdeps_content}\n")
add_custom_target(corvellan_packaged)
add_dependencies(corvellan_packaged ${installed_targets} corvellan_runtime_loaded_needs corvellan_appimage_runtime)

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvellan")
# Who answers for the packages and where the project lives: the Debian Maintainer and
# copyright file, the RPM Packager, URL and changelog name them.
set(CORVELLAN_PACKAGE_MAINTAINER "Corvellan Developers <developers@corvellan.org>"
    CACHE STRING "Maintainer of the packages: a name and an address")
set(CORVELLAN_HOMEPAGE "https://corvellan.org/" CACHE STRING "The project's home page")
set(CPACK_PACKAGE_CONTACT "${CORVELLAN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${CORVELLAN_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvellan Core desktop app")
set(CPACK_PACKAGE_DESCRIPTION
    "Corvellan Core in a window of its own: the shell keeps the window on the web application, opens every other site in the default browser, completes sign-in links that come back from the browser, and keeps itself up to date.")
# The same in lines of at most 79 characters, as lintian and rpmlint ask.
set(CORVELLAN_PACKAGE_DESCRIPTION_LINES
    "Corvellan Core in a window of its own: the shell keeps the window on the web
application, opens every other site in the default browser, completes sign-in
links that come back from the browser, and keeps itself up to date.")
set(CPACK_GENERATOR DEB RPM External)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# Stage with DESTDIR under the final prefix, as a distribution build does: install steps
# meant for a live system (the MIME cache refresh) see DESTDIR and stay out of the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/packaging/mark_bundle_type.cmake
                             ${PROJECT_SOURCE_DIR}/cmake/packaging/package_documents.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/packaging/generator_config.cmake)

# What the scripts run by cpack read (CPackConfig.cmake carries every CPACK_ variable).
get_property(CPACK_CORVELLAN_MARKED_PROGRAMS GLOBAL PROPERTY CORVELLAN_MARKED_PROGRAMS)
set(CPACK_CORVELLAN_RUNTIME_LOADED_LIBRARIES ${runtime_loaded})
set(CPACK_CORVELLAN_DEBIAN_SHLIBDEPS_FILES ${PROJECT_BINARY_DIR}/packaging/debian_shlibdeps_files)
set(CPACK_CORVELLAN_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_CORVELLAN_APP_ID ${CORVELLAN_APP_ID})
set(CPACK_CORVELLAN_PRIVATE_LIBDIR ${CORVELLAN_INSTALL_PRIVATE_LIBDIR})
set(CPACK_CORVELLAN_PACKAGE_BUNDLE_TYPE ${PROJECT_SOURCE_DIR}/scripts/package-bundle-type)
set(CPACK_CORVELLAN_APPIMAGE_RUNTIME ${PROJECT_BINARY_DIR}/packaging/corvellan-appimage-runtime)
set(CPACK_CORVELLAN_APPIMAGE_RUNTIME_NOTICES ${PROJECT_SOURCE_DIR}/src/appimage/NOTICES)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CPACK_CORVELLAN_PYTHON ${Python3_EXECUTABLE})
set(CPACK_CORVELLAN_ARCH ${CMAKE_SYSTEM_PROCESSOR})
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_CORVELLAN_RPM_SONAME_SUFFIX "()(64bit)")
else()
  set(CPACK_CORVELLAN_RPM_SONAME_SUFFIX "")
endif()

# Debian: dependencies from the linked libraries and the runtime-loaded ones, both by
# dpkg-shlibdeps (generator_config.cmake). Not CPack's own shlibdeps step: it also gives a
# package with a shared library in a folder right below /usr/lib (the private folder) a
# maintainer script that runs ldconfig, which these libraries do not need.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CORVELLAN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CORVELLAN_PACKAGE_DESCRIPTION_LINES}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CORVELLAN_HOMEPAGE}")

# RPM: rpmbuild's automatic requirements cover the linked libraries; the runtime-loaded
# ones are added by soname (generator_config.cmake). The shared folders of desktop entries,
# the icon theme and the AppStream data belong to other packages.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_URL "${CORVELLAN_HOMEPAGE}")
set(CPACK_RPM_PACKAGE_VENDOR "Corvellan")
# The licence and the notices, moved to share/licenses by package_documents.cmake.
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/${PROJECT_NAME}/LICENSE"
                            "%license /usr/share/licenses/${PROJECT_NAME}/NOTICES")
# The private library folder provides nothing to other packages.
# The packager's tag from the maintainer.
set(CPACK_RPM_SPEC_MORE_DEFINE "%global __provides_exclude_from ^/usr/${CORVELLAN_INSTALL_PRIVATE_LIBDIR}/.*$
%define packager ${CORVELLAN_PACKAGE_MAINTAINER}")
# The package's changelog, dated by the build (SOURCE_DATE_EPOCH when set).
string(TIMESTAMP rpm_changelog_date "%a %b %d %Y" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/rpm-changelog
     "* ${rpm_changelog_date} ${CORVELLAN_PACKAGE_MAINTAINER} - ${PROJECT_VERSION}-1\n- Release ${PROJECT_VERSION}.\n")
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/packaging/rpm-changelog)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CORVELLAN_PACKAGE_DESCRIPTION_LINES}")
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications /usr/share/metainfo /usr/share/icons /usr/share/icons/hicolor)
foreach(size scalable 32x32 48x48 128x128 256x256)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
       /usr/share/icons/hicolor/${size} /usr/share/icons/hicolor/${size}/apps)
endforeach()

# AppImage: the external generator hands the staged tree to appimage.cmake, which lays out
# the AppDir, packs the image with the runtime and packs the archive the updater installs.
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_REQUESTED_VERSIONS "1.0")
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/packaging/appimage.cmake)

include(CPack)
