# Installs ferrovane-server's systemd unit and sample configuration (run by
# cmake --install, component ferrovane-server; server/CMakeLists.txt sets
# FERRO_DEPLOY_DIR, FERRO_INSTALL_BINDIR and FERRO_STAGING_DIR).
#
# The unit in deploy/ names the places a Debian package uses (/usr/bin and
# /etc). Installed under another prefix, the unit names that prefix's
# program and configuration instead, so that what it starts is what this
# install put there: prefix /usr gives /etc/ferrovane, any other prefix
# <prefix>/etc/ferrovane. The unit goes to <prefix>/lib/systemd/system,
# which systemd reads for /usr and /usr/local alike.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_sysconf "/etc")
else()
  set(_sysconf "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(_program "${CMAKE_INSTALL_PREFIX}/${FERRO_INSTALL_BINDIR}/ferrovane-server")

file(READ "${FERRO_DEPLOY_DIR}/ferrovane-server.service" _unit)
string(REPLACE "/usr/bin/ferrovane-server" "${_program}" _unit "${_unit}")
string(REPLACE "/etc/ferrovane/" "${_sysconf}/ferrovane/" _unit "${_unit}")
file(MAKE_DIRECTORY "${FERRO_STAGING_DIR}")
file(WRITE "${FERRO_STAGING_DIR}/ferrovane-server.service" "${_unit}")

# file(INSTALL) adds DESTDIR (the packages' staging folder) itself.
file(INSTALL "${FERRO_STAGING_DIR}/ferrovane-server.service"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# An edited configuration is never overwritten by a reinstall: the package
# marks it a conffile, and cmake --install leaves an existing one alone.
if(EXISTS "$ENV{DESTDIR}${_sysconf}/ferrovane/server.conf")
  message(STATUS "Keeping: $ENV{DESTDIR}${_sysconf}/ferrovane/server.conf")
else()
  file(INSTALL "${FERRO_DEPLOY_DIR}/server.conf"
    DESTINATION "${_sysconf}/ferrovane"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
