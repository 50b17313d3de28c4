# Debian packages with CPack (`make deb`): binary packages from the install components.
#   mirl          the mirl tool, its manual page, the gdk-pixbuf loader, the thumbnailer entry,
#                 the MIME type and the file(1) magic entry
#   libmirl0      libmirlhost, libmirlencoder, libmirlkernel and the filter module
#   libmirl-dev   headers, the development links, pkg-config and CMake files
#   python3-mirl  the Python package (when the build has it)
# Dependencies on other packages come from dpkg-shlibdeps. The loader and the MIME type are
# registered by the file triggers of gdk-pixbuf and shared-mime-info, which watch the folders
# they are installed in. libmirl0 activates the ldconfig trigger and has no maintainer scripts
# (ldconfig-scripts.cmake takes away the ones CPack writes), so that `dpkg -r` leaves nothing
# of it, not even a package in state config-files. The maintainer scripts of mirl add its
# magic entry to /etc/magic, those of python3-mirl byte-compile its modules (packaging/debian/).
set(MIRL_DEB_RELEASE 1)
set(MIRL_DEB_VERSION ${PROJECT_VERSION}-${MIRL_DEB_RELEASE})
set(MIRL_DEB_MAINTAINER "mirl maintainers <maintainers@users.noreply.c-seed-673544da.example>")
set(MIRL_DEB_LIB_PACKAGE libmirl${MIRL_SOVERSION})
set(debian ${CMAKE_CURRENT_LIST_DIR}/debian)

if(MIRL_DEBIAN)
  # Every package carries its copyright file and changelog.
  configure_file(${debian}/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
                     COMMAND gzip -9n -f -k ${PROJECT_BINARY_DIR}/debian/changelog.Debian
                     DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
  add_custom_target(mirl_deb_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
  set(MIRL_DEB_PAIRS tool:mirl lib:${MIRL_DEB_LIB_PACKAGE} dev:libmirl-dev)
  if(TARGET mirl_python)
    list(APPEND MIRL_DEB_PAIRS python:python3-mirl)
  endif()
  foreach(pair ${MIRL_DEB_PAIRS})
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${debian}/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool lib dev)
if(TARGET mirl_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_PACKAGE_NAME mirl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${MIRL_DEB_MAINTAINER})
# CPack puts this summary in front of every package's description unless it is CPack's own
# default; left at the default, each package's first line is its synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
# Maintainer scripts 0755, other control files 0644, whatever the source tree holds.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MIRL_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME mirl)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${MIRL_DEB_LIB_PACKAGE} (= ${MIRL_DEB_VERSION})")
set(CPACK_DEBIAN_TOOL_DESCRIPTION
    "tool and desktop integration for MIRL Proprietary bilevel images
The mirl command shows, converts (PNG, TIFF, PBM, PDF) and encodes images in
the MIRL Proprietary bilevel format. Image viewers open the files through the
gdk-pixbuf loader, file managers show thumbnails, and file(1) and
shared-mime-info know the type (image/x-mirl).")
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA ${debian}/mirl/postinst ${debian}/mirl/prerm
                                            ${debian}/mirl/triggers)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${MIRL_DEB_LIB_PACKAGE})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${debian}/libmirl0/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${debian}/ldconfig-scripts.cmake)
set(CPACK_DEBIAN_LIB_DESCRIPTION
    "libraries and filter module for MIRL Proprietary bilevel images
The filter module decodes the format; the host library loads it and streams
rows to programs in C and C++, and the encoder library writes the format.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libmirl-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${MIRL_DEB_LIB_PACKAGE} (= ${MIRL_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "development files for the MIRL Proprietary bilevel image libraries
Headers for the host and encoder libraries, with pkg-config (mirl) and CMake
(find_package(mirl)) files.")

if(TARGET mirl_python)
  # The binding is built for one Python version (its file name says which).
  math(EXPR MIRL_DEB_PYTHON_NEXT "${MIRL_PYTHON_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-mirl)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "${MIRL_DEB_LIB_PACKAGE} (= ${MIRL_DEB_VERSION}), python3 (>= ${MIRL_PYTHON_MAJOR}.${MIRL_PYTHON_MINOR}), python3 (<< ${MIRL_PYTHON_MAJOR}.${MIRL_DEB_PYTHON_NEXT}), python3-numpy")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS python3-pil)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${debian}/python3-mirl/postinst
                                                ${debian}/python3-mirl/prerm)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
      "Python package for MIRL Proprietary bilevel images
The mirl package reads pages into numpy arrays (whole or row by row), writes
them, converts files as the mirl command does, and gives Pillow a plugin that
opens and saves the format. mirl.archive converts folders in parallel.")
endif()

include(CPack)
