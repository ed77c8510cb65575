# Installation, pkg-config files, the CMake package and the Debian package.
include(CMakePackageConfigHelpers)

install(TARGETS vexocore vexousb EXPORT vexousbTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/vexousb.h core/include/vexocore.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The pkg-config files find the prefix from where they lie, so that an
# installation can be moved (or made with cmake --install --prefix).
file(RELATIVE_PATH VEXOUSB_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
foreach(pc vexousb vexocore)
    configure_file(cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

set(VEXOUSB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexousb)
install(EXPORT vexousbTargets NAMESPACE vexousb:: DESTINATION ${VEXOUSB_CMAKE_DIR})
configure_package_config_file(cmake/vexousbConfig.cmake.in ${CMAKE_BINARY_DIR}/vexousbConfig.cmake
    INSTALL_DESTINATION ${VEXOUSB_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vexousbConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/vexousbConfig.cmake ${CMAKE_BINARY_DIR}/vexousbConfigVersion.cmake
    DESTINATION ${VEXOUSB_CMAKE_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libvexousb6)
set(CPACK_PACKAGE_CONTACT "libvexousb maintainers <libvexousb@appliance.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB device information library of the appliance")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
include(CPack)
