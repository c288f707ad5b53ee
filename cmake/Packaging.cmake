# Installation and the Debian package.
#
# The programs find their companion files (Tada.wav) and, when it is
# writable, their settings in the folder of the running program
# (/proc/self/exe with links resolved). So each program is installed into a
# folder of its own below the library folder and reached through a relative
# symbolic link in the program folder of the PATH.
include(GNUInstallDirs)

set(TESSARO_APP_ID io.tessaro.Tessaro)
set(TESSARO_INSTALL_PROGRAMDIR "${CMAKE_INSTALL_LIBDIR}/tessaro" CACHE STRING
    "Folder, below the installation prefix, of the programs and their companion files")
set(TESSARO_INSTALL_USERUNITDIR "lib/systemd/user" CACHE STRING
    "Folder, below the installation prefix, of the systemd user units")

# tessaro_install_program(<target>): installs the program into the program
# folder and links it from the PATH's folder.
function(tessaro_install_program target)
    install(TARGETS ${target} RUNTIME DESTINATION ${TESSARO_INSTALL_PROGRAMDIR})
    # Both folders lie below the same prefix, so any prefix gives the same link.
    file(RELATIVE_PATH link_text "/prefix/${CMAKE_INSTALL_BINDIR}"
         "/prefix/${TESSARO_INSTALL_PROGRAMDIR}/${target}")
    set(link "${PROJECT_BINARY_DIR}/install-links/${target}")
    file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/install-links")
    file(CREATE_LINK "${link_text}" "${link}" SYMBOLIC)
    install(FILES "${link}" DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# Desktop entry, icon and AppStream metadata.
install(FILES packaging/${TESSARO_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/${TESSARO_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
string(TIMESTAMP TESSARO_RELEASE_DATE "%Y-%m-%d" UTC)  # honours SOURCE_DATE_EPOCH
configure_file(packaging/${TESSARO_APP_ID}.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/packaging/${TESSARO_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${TESSARO_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The systemd user unit names the program by its absolute path, which is
# known only when installing (cmake --install --prefix, CPack's prefix).
# Each destination gets its unit made in a folder of its own, so that two
# installations at once (cmake --install and cpack) do not share the file.
install(CODE "
    set(TESSARO_UNIT_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tessaro\")
    string(MD5 destination \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(unit \"${PROJECT_BINARY_DIR}/packaging/unit-\${destination}/tessaro.service\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tessaro.service.in\" \"\${unit}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${TESSARO_INSTALL_USERUNITDIR}\"
         TYPE FILE FILES \"\${unit}\")
")

# cpack -G DEB
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaro)
set(CPACK_PACKAGE_VENDOR "Tessaro")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray program that receives a company's orders")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(TESSARO_PACKAGE_MAINTAINER "Tessaro developers <developers@tessaro.io>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESSARO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's own dialogs speak the desktop's language only with Qt's translations.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
# The window needs a Qt platform plugin; the texts are Chinese.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-qpa-plugins, fonts-wqy-zenhei")
# The summary above is the synopsis; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tessaro polls the company's data server, downloads each order's file, whole
or in numbered parts, from a file web server or a cloud disk, joins the parts
and moves the result into a dated folder tree below the user's folder.
It runs in the notification area or, as a systemd user service, without a
window. The package also holds tessaro-dataserver, the reference data server,
and fire-cli, the data client on the command line.")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.run/")
include(CPack)
