# The Debian package of the Linux program (cpack -G DEB, or the "package" target): what it
# installs under /usr and how the .deb is made. Same sources and SOURCE_DATE_EPOCH, same bytes.
include(GNUInstallDirs)

set(QUELLMARK_MAINTAINER "The Quellmark developers <developers@quellmark.invalid>"
    CACHE STRING "Maintainer of the Debian package, name <address>")
set(QUELLMARK_APP_ID "org.quellmark.quellmark"
    CACHE STRING "AppStream component id: the reverse domain name of the project's home")
set(QUELLMARK_SCREENSHOT_URL "https://quellmark.invalid/docs/screenshot-linux.png"
    CACHE STRING "Where software centres fetch docs/screenshot-linux.png from")

set(qm_packaging ${PROJECT_SOURCE_DIR}/packaging/linux)
set(qm_staged ${PROJECT_BINARY_DIR}/packaging)
set(qm_docdir ${CMAKE_INSTALL_DATADIR}/doc/quellmark)

configure_file(${qm_packaging}/quellmark.metainfo.xml.in
               ${qm_staged}/${QUELLMARK_APP_ID}.metainfo.xml @ONLY)
configure_file(${qm_packaging}/changelog.in ${qm_staged}/changelog @ONLY)

# Debian keeps changelogs, manual pages and long documents gzipped at the highest level; -n
# leaves the name and time out of the header, so the bytes depend on the content alone.
find_program(QUELLMARK_GZIP gzip REQUIRED)
set(qm_gzipped)
foreach(source ${qm_staged}/changelog ${qm_packaging}/quellmark.1 ${PROJECT_SOURCE_DIR}/README.md)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${qm_staged}/${name}.gz
    COMMAND ${QUELLMARK_GZIP} -9nc ${source} > ${qm_staged}/${name}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND qm_gzipped ${qm_staged}/${name}.gz)
endforeach()
add_custom_target(quellmark_package_files ALL DEPENDS ${qm_gzipped})

# Directories as Debian wants them whatever the umask of the one who builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS quellmark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${qm_packaging}/quellmark.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${qm_staged}/${QUELLMARK_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The sizes of the Windows icon, drawn from quellmark.svg by packaging/linux/make-icons.sh.
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${qm_packaging}/icons/quellmark-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME quellmark.png)
endforeach()
install(FILES ${qm_packaging}/quellmark.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${qm_staged}/quellmark.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${qm_packaging}/copyright ${qm_staged}/changelog.gz ${qm_staged}/README.md.gz
        DESTINATION ${qm_docdir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quellmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUELLMARK_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "copy a radio transceiver's settings between the radio and the PC
Quellmark copies the 1024 one-byte settings of a radio transceiver between
the radio and the PC over a serial port at 9600 baud, and loads and saves
them as 1024-byte .set files. One small window: Read TRX, Write TRX,
Load File, Save File, the port list and a log of every action.
.
Ports are named COM1, COM2 and so on as Wine numbers /dev/ttyS*,
/dev/ttyUSB* and /dev/ttyACM*, so a port has the same name for this
program and for the Windows program under Wine.")
# The libraries come from the binary. What Qt loads at run time on Debian 12 (the xcb platform
# plugin, the reader of the .ico window icon) and the fonts come with libqt6gui6; Qt's other
# platform plugins are in qt6-qpa-plugins, which libqt6gui6 only recommends: depended on, so that
# the plugins are there on a system that leaves recommends out.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
