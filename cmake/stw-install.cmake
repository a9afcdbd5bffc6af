# SPDX-License-Identifier: LGPL-2.1-or-later
# Installed files that name installed paths (pkg-config files, manual pages,
# the p11-kit module file) are configured at install time, for the prefix
# actually installed to: `cmake --install build --prefix DIR` gets files
# that point into DIR, a DESTDIR staging keeps the configured prefix.

# stw_install_configured(TEMPLATE DESTINATION [RENAME name]): configures
# TEMPLATE (@ONLY) while installing and installs the result to DESTINATION.
# Besides the variables listed in STW_INSTALL_CONFIGURED_VARS, the template
# sees CMAKE_INSTALL_PREFIX and CMAKE_INSTALL_FULL_<DIR> for the install's
# prefix.
set(STW_INSTALL_CONFIGURED_VARS PROJECT_VERSION STW_SYSCONFDIR)
set(STW_INSTALL_DIR_NAMES BINDIR LIBDIR LIBEXECDIR INCLUDEDIR DATADIR DOCDIR MANDIR)

function(stw_install_configured template destination)
  cmake_parse_arguments(ARG "" "RENAME" "" ${ARGN})
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  if(ARG_RENAME)
    set(name ${ARG_RENAME})
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/install-time/${name})
  set(code "")
  foreach(var ${STW_INSTALL_CONFIGURED_VARS})
    string(APPEND code "set(${var} [==[${${var}}]==])\n")
  endforeach()
  foreach(dir ${STW_INSTALL_DIR_NAMES})
    string(APPEND code
      "if(IS_ABSOLUTE [==[${CMAKE_INSTALL_${dir}}]==])\n"
      "  set(CMAKE_INSTALL_FULL_${dir} [==[${CMAKE_INSTALL_${dir}}]==])\n"
      "else()\n"
      "  set(CMAKE_INSTALL_FULL_${dir} \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}\")\n"
      "endif()\n")
  endforeach()
  get_filename_component(source ${template} ABSOLUTE)
  string(APPEND code "configure_file([==[${source}]==] [==[${output}]==] @ONLY)\n")
  install(CODE "${code}")
  install(FILES ${output} DESTINATION ${destination})
endfunction()
