# Installation, pkg-config files, the CMake package, manual pages and the
# Debian packages.  Every installed file belongs to one component:
#   runtime  the two shared libraries (libvexousb6)
#   dev      headers, .so links, pkg-config and CMake files, section 3 pages
#            (libvexousb-dev)
#   tools    the programs and their section 1 pages (vexousb-tools)
include(CMakePackageConfigHelpers)

install(TARGETS vexocore vexousb EXPORT vexousbTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/vexousb.h core/include/vexocore.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The pkg-config files find the prefix from where they lie, so that an
# installation can be moved (or made with cmake --install --prefix).
file(RELATIVE_PATH VEXOUSB_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
foreach(pc vexousb vexocore)
    configure_file(cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

set(VEXOUSB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexousb)
install(EXPORT vexousbTargets NAMESPACE vexousb:: DESTINATION ${VEXOUSB_CMAKE_DIR} COMPONENT dev)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(VEXOUSB_PACKAGE_ARCH "i386 (32-bit)")
else()
    set(VEXOUSB_PACKAGE_ARCH "x86_64 (64-bit)")
endif()
configure_package_config_file(cmake/vexousbConfig.cmake.in ${CMAKE_BINARY_DIR}/vexousbConfig.cmake
    INSTALL_DESTINATION ${VEXOUSB_CMAKE_DIR})
# The version file takes any architecture, so that the package's own file
# says loudly when it is the wrong one (a version file that rejects it lets
# CMake go on to another installation without a word).
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vexousbConfigVersion.cmake COMPATIBILITY SameMajorVersion
    ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/vexousbConfig.cmake ${CMAKE_BINARY_DIR}/vexousbConfigVersion.cmake
    DESTINATION ${VEXOUSB_CMAKE_DIR} COMPONENT dev)

# Manual pages, installed compressed: every man/*.3 with the headers, every
# man/*.1 with the programs.
file(GLOB VEXOUSB_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.3)
set(VEXOUSB_MAN_COMPONENT_3 dev)
if(VEXOUSB_BUILD_TOOLS)
    file(GLOB VEXOUSB_MAN_PAGES_1 CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
    list(APPEND VEXOUSB_MAN_PAGES ${VEXOUSB_MAN_PAGES_1})
endif()
set(VEXOUSB_MAN_COMPONENT_1 tools)
set(VEXOUSB_MAN_OUTPUTS)
foreach(page IN LISTS VEXOUSB_MAN_PAGES)
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE ".*\\." "" section ${name})
    set(out ${CMAKE_BINARY_DIR}/man/${name})
    add_custom_command(OUTPUT ${out}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${page} ${out}
        COMMAND gzip -9nf ${out}
        DEPENDS ${page} VERBATIM)
    list(APPEND VEXOUSB_MAN_OUTPUTS ${out}.gz)
    install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
        COMPONENT ${VEXOUSB_MAN_COMPONENT_${section}})
endforeach()
# Each exported function of libvexousb has a page of its name: a link to
# libvexousb(3), so that man VEXOUSBDevGetInfo finds it.
file(READ ${PROJECT_SOURCE_DIR}/src/vexousb.map VEXOUSB_MAP)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/vexousb.map)
string(REGEX REPLACE ".*global:(.*)local:.*" "\\1" VEXOUSB_MAP "${VEXOUSB_MAP}")
string(REGEX MATCHALL "[A-Za-z]+" VEXOUSB_EXPORTS "${VEXOUSB_MAP}")
foreach(function IN LISTS VEXOUSB_EXPORTS)
    set(link ${CMAKE_BINARY_DIR}/man/${function}.3.gz)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
    file(CREATE_LINK libvexousb.3.gz ${link} SYMBOLIC)
    install(FILES ${link} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
endforeach()
add_custom_target(vexousb_man ALL DEPENDS ${VEXOUSB_MAN_OUTPUTS})

# Debian packages (scripts/deb builds them as Debian builds its own: prefix
# /usr, multiarch library directory, dpkg-buildflags).  Each package carries
# its copyright file and changelog there.
option(VEXOUSB_DEBIAN_PACKAGES "Install the copyright and changelog files of the Debian packages" OFF)
set(VEXOUSB_DEB_RUNTIME libvexousb6)
set(VEXOUSB_DEB_DEV libvexousb-dev)
set(VEXOUSB_DEB_TOOLS vexousb-tools)
if(VEXOUSB_DEBIAN_PACKAGES)
    set(changelog ${CMAKE_BINARY_DIR}/debian/changelog)
    add_custom_command(OUTPUT ${changelog}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/cmake/debian/changelog ${changelog}
        COMMAND gzip -9nf ${changelog}
        DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog VERBATIM)
    add_custom_target(vexousb_debian_changelog ALL DEPENDS ${changelog}.gz)
    foreach(component runtime dev tools)
        string(TOUPPER ${component} c)
        install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${changelog}.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VEXOUSB_DEB_${c}} COMPONENT ${component})
    endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(VEXOUSB_BUILD_TOOLS)
    list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_PACKAGE_NAME libvexousb)
# The synopsis of each package is the first line of its component's
# description.  CPack puts a summary that differs from its default (the
# project's description would be taken) before every description, which
# would give the three packages one synopsis: the summary is set to the
# default CPack leaves alone.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_CONTACT "libvexousb maintainers <libvexousb@appliance.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE libvexousb)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
# Dependencies on shared libraries from dpkg-shlibdeps; stripped binaries,
# their debug information in -dbgsym packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/src ${CMAKE_BINARY_DIR}/core)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VEXOUSB_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "USB device information library of the appliance
libvexousb answers questions about the USB devices attached to the appliance:
the device-node names of its device tables, the bus and device number behind
a name, what the kernel's USB listing says about one device or all of them,
vendor and product names, and whether a block device is a card reader.
.
This package holds libvexousb.so.6 and the core library libvexocore.so.6.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${VEXOUSB_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${VEXOUSB_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "USB device information library of the appliance (development files)
libvexousb answers questions about the USB devices attached to the appliance.
.
This package holds the headers, the .so links, the pkg-config files, the CMake
package and the libvexousb(3) manual page.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${VEXOUSB_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${VEXOUSB_DEB_RUNTIME} (= ${PROJECT_VERSION})")
# vexousb-capture copies the system's usb.ids as the name map, and falls back
# to a small map of its own without it.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS usb.ids)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "USB device information of the appliance on the command line
The vexousb program asks libvexousb about attached USB devices;
vexousb-capture saves a machine's USB state, and vexousb-sandbox runs a
program on a saved or sample appliance state in a private mount namespace.")
include(CPack)
