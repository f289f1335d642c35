# Run by CPack once it has made the .deb (CPACK_POST_BUILD_SCRIPTS). CPack's DEB generator gives
# every package with a shared object under /usr/lib a postinst and a postrm that run ldconfig,
# and has no setting to leave them out. Every library of fmtutil is private to /usr/lib/fmtutil,
# found through runpaths and never through the loader's cache, so the package is made again
# without those two scripts (dpkg-deb); the rest of it stays as CPack made it. A script that does
# anything else is not dropped: the build stops instead.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    set(file "${tree}/DEBIAN/${script}")
    if(NOT EXISTS "${file}")
      continue()
    endif()
    file(READ "${file}" text)
    string(REGEX REPLACE "#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|ldconfig|fi|[ \t\n]" ""
                         rest "${text}")
    if(NOT rest STREQUAL "")
      message(FATAL_ERROR "${deb}: its ${script} does more than run ldconfig:\n${text}")
    endif()
    file(REMOVE "${file}")
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${deb}" OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
