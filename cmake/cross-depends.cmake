# Included by cpack for a cross-built Debian package (see packaging.cmake):
# its Depends, from the programs' own NEEDED libraries as dpkg-shlibdeps
# reads them, with the cross libraries under LUMBRANO_SYSROOT standing in
# for the processor's own. Those come from Debian's cross packages, whose
# shlibs and symbols files name either the processor's package qualified by
# its architecture (libc6:arm64) or the cross package itself
# (libgcc-s1-i386-cross); both are named here as that processor's own
# system names them (libc6, libgcc-s1).
set(depends_dir ${CPACK_TOPLEVEL_DIRECTORY}/cross-depends)
file(REMOVE_RECURSE ${depends_dir})
file(WRITE ${depends_dir}/debian/control "Source: lumbrano\n\nPackage: lumbrano\nArchitecture: any\n")
execute_process(COMMAND dpkg-shlibdeps -O -l${LUMBRANO_SYSROOT}/lib ${LUMBRANO_PROGRAMS}
                WORKING_DIRECTORY ${depends_dir}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "dpkg-shlibdeps could not read the programs' libraries: ${errors}")
endif()
string(REGEX REPLACE "^.*shlibs:Depends=" "" depends "${output}")
string(STRIP "${depends}" depends)
string(REGEX REPLACE ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}( |,|$)" "\\1" depends "${depends}")
string(REGEX REPLACE "-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}-cross( |,|$)" "\\1" depends "${depends}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, ${depends}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
