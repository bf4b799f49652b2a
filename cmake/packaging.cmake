# The Debian packages, one per program, built by CPack from an install of
# the build (`cpack -G DEB` in the build folder; scripts/check-packages
# reads them): ferrovane (the command), ferrovane-server (with its systemd
# unit and a sample configuration) and ferrovane-ui (the application, its
# resources and desktop entry). Depends comes from dpkg-shlibdeps: the
# packages holding the shared libraries each program loads.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrovane)
set(CPACK_PACKAGE_VENDOR ferrovane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ferrovane developers <dev@ferrovane.io>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
if(FERRO_SERVER_ONLY)
  set(CPACK_COMPONENTS_ALL ferrovane-server)
else()
  set(CPACK_COMPONENTS_ALL ferrovane ferrovane-server ferrovane-ui)
endif()
# <name>_<version>_<arch>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.ferrovane.io/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The programs are stripped into the packages.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FERROVANE_PACKAGE_NAME ferrovane)
set(CPACK_COMPONENT_FERROVANE_DESCRIPTION "send and receive files by a short key (command line)
ferrovane sends files to whoever holds a short key, which a key server
hands out, and receives files by such a key. A broken transfer resumes
where it stopped; files can be parked on the server for a receiver who
comes later.")

set(CPACK_DEBIAN_FERROVANE-SERVER_PACKAGE_NAME ferrovane-server)
set(CPACK_DEBIAN_FERROVANE-SERVER_PACKAGE_SECTION net)
# useradd, in the maintainer scripts.
set(CPACK_DEBIAN_FERROVANE-SERVER_PACKAGE_DEPENDS "passwd")
set(CPACK_COMPONENT_FERROVANE-SERVER_DESCRIPTION "key and file server for ferrovane
ferrovane-server hands out the short keys ferrovane clients send files by,
and relays or parks the files. It runs as the system user ferrovane under
the systemd unit ferrovane-server.service, which is not started until
/etc/ferrovane/server.conf says where to listen.")
set(_ferro_debian_server "${CMAKE_BINARY_DIR}/debian/ferrovane-server")
file(MAKE_DIRECTORY "${_ferro_debian_server}")
foreach(_script postinst prerm postrm)
  file(COPY "${PROJECT_SOURCE_DIR}/cmake/debian/ferrovane-server.${_script}"
    DESTINATION "${_ferro_debian_server}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(RENAME "${_ferro_debian_server}/ferrovane-server.${_script}" "${_ferro_debian_server}/${_script}")
endforeach()
# An operator's edits to the configuration survive upgrades.
file(WRITE "${_ferro_debian_server}/conffiles" "/etc/ferrovane/server.conf\n")
set(CPACK_DEBIAN_FERROVANE-SERVER_PACKAGE_CONTROL_EXTRA
  "${_ferro_debian_server}/postinst;${_ferro_debian_server}/prerm;${_ferro_debian_server}/postrm;${_ferro_debian_server}/conffiles")

set(CPACK_DEBIAN_FERROVANE-UI_PACKAGE_NAME ferrovane-ui)
# The screens draw their text in these (fontconfig finds them by name).
set(CPACK_DEBIAN_FERROVANE-UI_PACKAGE_DEPENDS "fonts-dejavu-core, fonts-liberation2")
# Korean text.
set(CPACK_DEBIAN_FERROVANE-UI_PACKAGE_RECOMMENDS "fonts-nanum")
if(NOT FERRO_SERVER_ONLY)
  # FFmpeg is opened at its first use (dlopen, by soname), so
  # dpkg-shlibdeps does not see it: its packages are named here, lib<name>
  # and the major version the build's headers have (libavformat59, ...).
  pkg_check_modules(_FERRO_FFMPEG QUIET libavformat libavcodec libswscale libavutil)
  foreach(_av libavformat libavcodec libswscale libavutil)
    string(REGEX MATCH "^[0-9]+" _major "${_FERRO_FFMPEG_${_av}_VERSION}")
    if(_major)
      string(APPEND CPACK_DEBIAN_FERROVANE-UI_PACKAGE_DEPENDS ", ${_av}${_major}")
    endif()
  endforeach()
endif()
set(CPACK_COMPONENT_FERROVANE-UI_DESCRIPTION "send and receive files by a short key (application)
ferrovane-ui is the ferrovane application with its screens: sending,
receiving, the history of keys, settings. It runs headless by default,
or in a desktop window (GTK 4) with --window.")

include(CPack)
