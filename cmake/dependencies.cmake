# Third-party libraries, all from Debian 12 packages (scripts/install-deps.sh names them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)

# Howard Hinnant's date with the system time zone database.
find_path(DATE_INCLUDE_DIR date/tz.h REQUIRED)
find_library(DATE_TZ_LIBRARY NAMES date-tz REQUIRED)
add_library(qm_date_tz INTERFACE)
target_include_directories(qm_date_tz SYSTEM INTERFACE ${DATE_INCLUDE_DIR})
target_link_libraries(qm_date_tz INTERFACE ${DATE_TZ_LIBRARY})
target_compile_definitions(qm_date_tz INTERFACE USE_OS_TZDB=1 HAS_REMOTE_API=0)

if(QM_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()

# The mail store: SQLite 3 with FTS5 and the JSON functions (Debian's build has both).
find_package(SQLite3 REQUIRED)

# Reading view: HTML5 parsing, URLs and international domain names.
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET GLOBAL gumbo)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET GLOBAL libpsl)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET GLOBAL libidn2)
find_package(boost_url 1.81.0 EXACT REQUIRED CONFIG)
set_target_properties(Boost::url PROPERTIES IMPORTED_GLOBAL TRUE)

# The password store outside test-only mode: the Secret Service through libsecret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET GLOBAL libsecret-1)
