# SPDX-License-Identifier: LGPL-2.1-or-later
# Installable CMake package (find_package(Ostrel)) and pkg-config file (ostrel.pc).
include(CMakePackageConfigHelpers)

install(TARGETS ostrel EXPORT OstrelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The public headers: the model classes, the exported C functions and the platform interfaces
# they take and return. Only these are installed and exported (ostrel/libostrel.map); the rest
# (wire forms and message sets, test hooks, the registry, the embedded machine's seeding, the Linux
# implementations, the library's own helpers) are internal. The list is closed under #include.
set(OSTREL_PUBLIC_HEADERS
  core/Export.h core/FileDescriptor.h core/PropertyList.h core/Value.h
  platform/Authorization.h platform/DirectoryConstants.h platform/DirectoryService.h
  platform/GroupNames.h platform/NotificationCenter.h platform/Paths.h
  directory/DSArchive.h directory/DSNode.h directory/DSRecord.h directory/OstrelDirectoryService.h
  frame/Authenticator.h frame/DSAuthenticator.h frame/HostConfig.h frame/QzOstrelPrefAuthenticator.h
  accounts/AccountNameRules.h accounts/Group.h accounts/User.h
  settings/energy/PowerActivityManager.h settings/managed/BraskPrefObject.h settings/sharing/InternetServices.h settings/sharing/KelpDSupport.h
  settings/sharing/SSHServerConfig.h settings/sharing/getPIDForProcess.h
  settings/time/NetworkTimeClient.h settings/time/NetworkTimeServer.h settings/time/SystemClock.h settings/host/DynamicDNSConfig.h
  util/FSUtilities.h util/JapaneseNameRomanization.h util/cXMLDataConvertor.h)
foreach(header ${OSTREL_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/ostrel/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrel/${folder})
endforeach()
# For the interface tests: the list, one header a line.
list(JOIN OSTREL_PUBLIC_HEADERS "\n" OSTREL_PUBLIC_HEADER_LINES)
file(WRITE ${PROJECT_BINARY_DIR}/public-headers.txt "${OSTREL_PUBLIC_HEADER_LINES}\n")
install(EXPORT OstrelTargets NAMESPACE Ostrel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrel)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OstrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OstrelConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrel)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OstrelConfig.cmake ${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrel)

file(RELATIVE_PATH OSTREL_PC_PREFIX_FROM_PCDIR "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/ostrel.pc.in ${PROJECT_BINARY_DIR}/ostrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ostrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
