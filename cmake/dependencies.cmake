find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS json)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

# Asio with C++20 coroutines on one thread: no internal locking is needed.
add_library(tolvane_asio INTERFACE)
add_library(tolvane::asio ALIAS tolvane_asio)
target_link_libraries(tolvane_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(tolvane_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)

if(TOLVANE_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TOLVANE_BENCH)
  find_package(benchmark REQUIRED)
endif()
