# Run by cmake --install: the unit of install-server with the paths of the
# prefix installed into (which --prefix may change after configuring), in
# the directory systemd reads units of that prefix from, and the defaults
# file it names, which a reinstall keeps when it is there already. file(INSTALL)
# honours DESTDIR.
#
# Set by the caller: qv_unit_template, qv_defaults_file, qv_unit_dir (empty:
# PREFIX/lib/systemd/system), qv_bindir, qv_work_dir.
string(REGEX REPLACE "/+$" "" qv_prefix "${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${qv_bindir}")
  set(BINDIR "${qv_bindir}")
else()
  set(BINDIR "${qv_prefix}/${qv_bindir}")
endif()
# Where the prefix keeps its settings, as GNU installation directories have it.
if(qv_prefix STREQUAL "" OR qv_prefix STREQUAL "/usr")
  set(SYSCONFDIR "/etc")
elseif(qv_prefix MATCHES "^/opt/")
  set(SYSCONFDIR "/etc${qv_prefix}")
else()
  set(SYSCONFDIR "${qv_prefix}/etc")
endif()
if(qv_unit_dir STREQUAL "")
  set(qv_unit_dir "${qv_prefix}/lib/systemd/system")
endif()

# A file of this run's own: two installs of one build at once (the tests
# run side by side) must not fill in each other's unit.
string(RANDOM LENGTH 12 qv_run)
set(qv_unit_file "${qv_work_dir}/install-server.service.${qv_run}")
configure_file("${qv_unit_template}" "${qv_unit_file}" @ONLY)
file(INSTALL DESTINATION "${qv_unit_dir}" TYPE FILE RENAME install-server.service FILES "${qv_unit_file}")
file(REMOVE "${qv_unit_file}")

set(qv_defaults_target "${SYSCONFDIR}/default/install-server")
if(EXISTS "$ENV{DESTDIR}${qv_defaults_target}")
  message(STATUS "Keeping: $ENV{DESTDIR}${qv_defaults_target}")
else()
  file(INSTALL DESTINATION "${SYSCONFDIR}/default" TYPE FILE RENAME install-server FILES "${qv_defaults_file}")
endif()
