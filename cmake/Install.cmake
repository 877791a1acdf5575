# Install layout (FHS under the prefix) and the Debian package.
#
#   bin/                         Updater and the tools that are built
#   lib/<multiarch>/updater/     the libusb and hidapi stand-ins the simulators
#                                are used with (preloaded, never on the
#                                library path)
#   share/man/man1/              the manual pages
#   share/bash-completion/completions/Updater
#   lib/udev/rules.d/70-zentrovia.rules
#   share/doc/zentrovia-updater/README.md
#
# A tool is installed when its target exists, so tools added in other
# folders need no change here.
include(GNUInstallDirs)

set(UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "udev rules directory, relative to the install prefix unless absolute")
set(ZV_STANDIN_DIR "${CMAKE_INSTALL_LIBDIR}/updater")

foreach(program Updater zvsim zvlpcrom zvimxrom zvlist birdtool update-server zvshare zvwatch)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
        if(EXISTS ${CMAKE_SOURCE_DIR}/man/${program}.1)
            install(FILES ${CMAKE_SOURCE_DIR}/man/${program}.1
                    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
        endif()
    endif()
endforeach()

foreach(standin zv_libusb_fake zv_hidapi_fake)
    if(TARGET ${standin})
        install(TARGETS ${standin} LIBRARY DESTINATION ${ZV_STANDIN_DIR})
    endif()
endforeach()
# zvsim names the installed stand-in in its --help.
if(TARGET zvsim)
    target_compile_definitions(zvsim PRIVATE
        ZV_INSTALLED_STANDIN="${ZV_STANDIN_DIR}/libzv_libusb_fake.so")
endif()

install(FILES ${CMAKE_SOURCE_DIR}/completion/Updater
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CMAKE_SOURCE_DIR}/udev/70-zentrovia.rules DESTINATION ${UDEV_RULES_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zentrovia-updater)

# The Debian package. Its dependencies are computed by dpkg-shlibdeps from
# the libraries the installed programs link, so they follow the build.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "zentrovia-updater")
set(CPACK_PACKAGE_VENDOR "Veltrina Instruments")
set(CPACK_PACKAGE_CONTACT "Veltrina Instruments <support@veltrina.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "firmware updater for Zentrovia instrument modules, with simulators")
set(CPACK_PACKAGE_DESCRIPTION
    "Updater finds Zentrovia modules over USB and Ethernet, fetches firmware \
packages from the update server, flashes them, and recovers modules through \
their boot ROM. The package also holds the module and boot ROM simulators, \
the package tool, a reference update server and the udev rule that grants \
the modules to the plugdev group.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
include(CPack)
