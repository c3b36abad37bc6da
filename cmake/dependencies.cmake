# Each library the build needs, and the Debian package that brings it. scripts/deps installs them
# all (README, "Building without scripts/deps", lists them for an install by hand).
function(tolvane_require found what debian_packages)
  if(NOT ${found})
    message(FATAL_ERROR "${what} not found: run scripts/deps as root (it installs what the "
                        "build needs), or install ${debian_packages} from Debian")
  endif()
endfunction()

find_package(Boost 1.81 CONFIG COMPONENTS json)
# The package's config file reports a missing component only in its own variable.
if(Boost_FOUND AND Boost_json_FOUND)
  set(tolvane_boost_found TRUE)
endif()
tolvane_require(tolvane_boost_found "Boost 1.81 with Boost.JSON"
                "libboost1.81-dev libboost-json1.81-dev")
find_package(OpenSSL)
tolvane_require(OPENSSL_FOUND "OpenSSL (libcrypto)" libssl-dev)
find_package(ZLIB)
tolvane_require(ZLIB_FOUND zlib zlib1g-dev)
find_package(fmt CONFIG)
tolvane_require(fmt_FOUND "{fmt}" libfmt-dev)
find_package(Threads REQUIRED)
find_package(PkgConfig)
tolvane_require(PKG_CONFIG_FOUND pkg-config pkg-config)
pkg_check_modules(PCRE2 IMPORTED_TARGET libpcre2-8)
tolvane_require(PCRE2_FOUND "PCRE2 (libpcre2-8)" libpcre2-dev)

# Asio with C++20 coroutines on one thread: no internal locking is needed.
add_library(tolvane_asio INTERFACE)
add_library(tolvane::asio ALIAS tolvane_asio)
target_link_libraries(tolvane_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(tolvane_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)

if(TOLVANE_TESTS)
  find_package(GTest)
  tolvane_require(GTest_FOUND "GoogleTest (for TOLVANE_TESTS=ON)" "libgtest-dev libgmock-dev")
endif()
if(TOLVANE_BENCH)
  find_package(benchmark)
  tolvane_require(benchmark_FOUND "Google Benchmark (for TOLVANE_BENCH=ON)" libbenchmark-dev)
endif()
