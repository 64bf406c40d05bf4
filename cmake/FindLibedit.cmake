# Finds libedit, the BSD line editor (Debian's libedit-dev): Libedit_FOUND and
# the imported target Libedit::Libedit. Header and library are looked up
# directly, so that a shared library needs no pkg-config.
#
# A static archive (-DLibedit_LIBRARY=.../libedit.a) brings none of the
# libraries it calls (the terminal database, libbsd): they come from its
# pkg-config entry's static list, which the archive's own build wrote.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_Libedit QUIET libedit)
endif()
find_path(Libedit_INCLUDE_DIR histedit.h HINTS ${PC_Libedit_INCLUDEDIR})
find_library(Libedit_LIBRARY NAMES edit HINTS ${PC_Libedit_LIBDIR})

set(Libedit_STATIC OFF)
if(Libedit_LIBRARY MATCHES "\\${CMAKE_STATIC_LIBRARY_SUFFIX}$")
  set(Libedit_STATIC ON)
endif()
set(_Libedit_dependencies_known ON)
set(_Libedit_reason "")
if(Libedit_STATIC AND NOT PC_Libedit_FOUND)
  set(_Libedit_dependencies_known OFF)
  string(CONCAT _Libedit_reason "${Libedit_LIBRARY} is a static archive, and without "
                "pkg-config and libedit's entry the libraries it needs are unknown")
  # Asked for by name, so said even to a quiet search.
  message(WARNING "Line editing not built: ${_Libedit_reason}")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Libedit
  REQUIRED_VARS Libedit_LIBRARY Libedit_INCLUDE_DIR _Libedit_dependencies_known
  REASON_FAILURE_MESSAGE "${_Libedit_reason}")
mark_as_advanced(Libedit_INCLUDE_DIR Libedit_LIBRARY)
if(Libedit_FOUND AND NOT TARGET Libedit::Libedit)
  add_library(Libedit::Libedit UNKNOWN IMPORTED)
  set_target_properties(Libedit::Libedit PROPERTIES
    IMPORTED_LOCATION "${Libedit_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Libedit_INCLUDE_DIR}")
  if(Libedit_STATIC)
    # The static list names libedit itself first: that is the archive.
    set(_Libedit_dependencies ${PC_Libedit_STATIC_LIBRARIES})
    list(REMOVE_ITEM _Libedit_dependencies edit)
    set_target_properties(Libedit::Libedit PROPERTIES
      INTERFACE_LINK_LIBRARIES "${_Libedit_dependencies}"
      INTERFACE_LINK_DIRECTORIES "${PC_Libedit_STATIC_LIBRARY_DIRS}")
  endif()
endif()
