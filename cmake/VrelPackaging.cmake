# Installation and Debian packages.
#
# `cmake --install build --prefix DIR` lays the programs out as a desktop
# program and a service expect:
#   bin/                        the programs and the `velocitor` launcher
#   lib/velocitor/              the client's private SDL3 (Debian 12 has none)
#   share/velocitor/            client.cfg (the default configuration) and
#                               assets/ (the default game files the server publishes)
#   share/applications/, share/metainfo/, share/icons/hicolor/*/apps/
#   share/man/man6, share/man/man8, share/doc/<package>/
#   lib/systemd/system/         velocitor-server.service
#   /etc/velocitor/server.conf  the service's options (always under /etc)
# Programs find share/velocitor relative to their own location (bin/../share),
# never the working directory.
#
# `cpack --config build/CPackConfig.cmake` (from build/) makes two packages:
# velocitor (client, launcher and asset tools; component "client") and
# velocitor-server (server, default game files, unit; component "server").

# A desktop program and a service of the system: /usr unless told otherwise, so
# that the unit's program path and /etc/velocitor match the packages. Stage an
# installation with DESTDIR (the configuration file goes to $DESTDIR/etc).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Installation prefix" FORCE)
endif()
include(GNUInstallDirs)

set(VREL_VERSION "0.4.1")  # the client's version, shown on its login screen
set(VREL_PKG_DIR "${CMAKE_SOURCE_DIR}/packaging")
set(VREL_APP_ID "invalid.velocitor.Velocitor")  # desktop entry and AppStream id
set(VREL_SHARE "${CMAKE_INSTALL_DATADIR}/velocitor")

# --- Generated files: icons, compressed manual pages and changelog -----------
set(VREL_ICON_DIR "${CMAKE_BINARY_DIR}/icons")
set(VREL_ICON_SIZES 16 24 32 48 64 128 256)
set(icon_files)
foreach(size ${VREL_ICON_SIZES})
  list(APPEND icon_files "${VREL_ICON_DIR}/${size}x${size}/apps/velocitor.png")
endforeach()
add_custom_command(
  OUTPUT ${icon_files}
  COMMAND $<TARGET_FILE:vrel_assets> --icons "${VREL_ICON_DIR}"
  DEPENDS vrel_assets
  COMMENT "Drawing the desktop icons"
  VERBATIM)

# gzip -n: no name or time in the header, so the packages are reproducible.
set(VREL_PKG_GEN "${CMAKE_BINARY_DIR}/packaging")
set(man_pages velocitor.6 vrel_client.6 vrel_assets.6 vrel_manifest.6 vrel_shape2glb.6
              vrel_server.8)
set(gz_files)
foreach(page ${man_pages} changelog)
  if(page STREQUAL "changelog")
    set(src "${VREL_PKG_DIR}/changelog")
  else()
    set(src "${VREL_PKG_DIR}/man/${page}")
  endif()
  configure_file("${src}" "${VREL_PKG_GEN}/${page}" @ONLY)
  add_custom_command(
    OUTPUT "${VREL_PKG_GEN}/${page}.gz"
    COMMAND sh -c "gzip -n -9 -c \"$0\" > \"$1\"" "${VREL_PKG_GEN}/${page}"
            "${VREL_PKG_GEN}/${page}.gz"
    DEPENDS "${VREL_PKG_GEN}/${page}" "${src}"
    VERBATIM)
  list(APPEND gz_files "${VREL_PKG_GEN}/${page}.gz")
endforeach()
add_custom_target(vrel_install_files ALL DEPENDS ${icon_files} ${gz_files})

# --- Client package ----------------------------------------------------------
set_target_properties(vrel_client PROPERTIES INSTALL_RPATH "\$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/velocitor")
install(TARGETS vrel_client vrel_assets vrel_manifest vrel_shape2glb
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT client)
install(PROGRAMS "${VREL_PKG_DIR}/velocitor" DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT client)
# SDL3 under its soname, stripped, where the client's run path looks.
add_custom_command(
  OUTPUT "${VREL_PKG_GEN}/libSDL3.so.0"
  COMMAND objcopy --strip-unneeded --remove-section=.comment --remove-section=.note
          "$<TARGET_FILE:SDL3::SDL3-shared>" "${VREL_PKG_GEN}/libSDL3.so.0"
  DEPENDS "$<TARGET_FILE:SDL3::SDL3-shared>"
  VERBATIM)
add_custom_target(vrel_private_libs ALL DEPENDS "${VREL_PKG_GEN}/libSDL3.so.0")
install(FILES "${VREL_PKG_GEN}/libSDL3.so.0" DESTINATION "${CMAKE_INSTALL_LIBDIR}/velocitor"
        COMPONENT client)
# Games belong in /usr/games by Debian's rules; ours are in bin/ so that the
# same layout serves every prefix (see the override's comment).
install(FILES "${VREL_PKG_DIR}/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        RENAME velocitor COMPONENT client)
install(FILES "${CMAKE_SOURCE_DIR}/config/client.cfg" DESTINATION "${VREL_SHARE}" COMPONENT client)
install(FILES "${VREL_PKG_DIR}/${VREL_APP_ID}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT client)
install(FILES "${VREL_PKG_DIR}/${VREL_APP_ID}.metainfo.xml"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo" COMPONENT client)
foreach(size ${VREL_ICON_SIZES})
  install(FILES "${VREL_ICON_DIR}/${size}x${size}/apps/velocitor.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
          COMPONENT client)
endforeach()
foreach(page velocitor.6 vrel_client.6 vrel_assets.6 vrel_manifest.6 vrel_shape2glb.6)
  install(FILES "${VREL_PKG_GEN}/${page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man6"
          COMPONENT client)
endforeach()
install(FILES "${VREL_PKG_DIR}/copyright" "${VREL_PKG_GEN}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/velocitor" COMPONENT client)

# --- Server package ----------------------------------------------------------
if(TARGET vrel_server)
  install(TARGETS vrel_server RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT server)
endif()
# The default game files the build writes (see tools/CMakeLists.txt).
install(DIRECTORY "${CMAKE_BINARY_DIR}/assets/" DESTINATION "${VREL_SHARE}/assets"
        COMPONENT server)
configure_file("${VREL_PKG_DIR}/velocitor-server.service" "${VREL_PKG_GEN}/velocitor-server.service"
               @ONLY)
install(FILES "${VREL_PKG_GEN}/velocitor-server.service" DESTINATION "lib/systemd/system"
        COMPONENT server)
install(FILES "${VREL_PKG_DIR}/server.conf" DESTINATION "/etc/velocitor"
        COMPONENT server)
install(FILES "${VREL_PKG_GEN}/vrel_server.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8"
        COMPONENT server)
install(FILES "${VREL_PKG_DIR}/copyright" "${VREL_PKG_GEN}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/velocitor-server" COMPONENT server)

# --- CPack: two Debian packages --------------------------------------------------
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "velocitor")
set(CPACK_PACKAGE_VERSION "${VREL_VERSION}")
set(CPACK_PACKAGE_VENDOR "Velocitor Developers")
set(CPACK_PACKAGE_CONTACT "Velocitor Developers <dev@velocitor.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "games")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The client's SDL3 is private to the package: dpkg-shlibdeps finds it there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/velocitor-${VREL_VERSION}-Linux/client/usr/${CMAKE_INSTALL_LIBDIR}/velocitor")

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME "velocitor")
set(CPACK_DEBIAN_CLIENT_FILE_NAME DEB-DEFAULT)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
    "online team shooter with jet packs - client and asset tools
Velocitor is an online team shooter: three factions fight with jet packs,
projectile weapons and deployable gear over a continent of bases.
.
This package holds the game client (with its world editor and model
viewer), the velocitor launcher that starts a local server when needed, and
the asset tools that make and convert game files.")
# SDL loads its video and sound drivers at run time; the tools speak through
# espeak-ng's voice data; the interface is drawn in DejaVu Sans.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS
    "fonts-dejavu-core, espeak-ng-data, libvulkan1, mesa-vulkan-drivers | vulkan-icd, libx11-6, libxext6, libxcursor1, libxi6, libxrandr2, libxfixes3, libxss1, libxkbcommon0, libasound2 | libpulse0")
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "velocitor-server")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME "velocitor-server")
set(CPACK_DEBIAN_SERVER_FILE_NAME DEB-DEFAULT)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "online team shooter with jet packs - lobby, game and asset server
The server of Velocitor, an online team shooter: the lobby (accounts and
joining), the authoritative game server and the asset server that
publishes the game files, in one program.
.
This package holds the server, the default game files it publishes and a
systemd service that runs it under its own user.")
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${VREL_PKG_DIR}/server/postinst;${VREL_PKG_DIR}/server/prerm;${VREL_PKG_DIR}/server/postrm;${VREL_PKG_DIR}/server/conffiles")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
