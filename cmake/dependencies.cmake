# Installed dependencies (Debian 12 packages listed in scripts/packages.txt).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81.0 REQUIRED CONFIG)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)

pkg_check_modules(gnutls REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ngtcp2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(nghttp2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(curl REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(zstd REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(lz4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(zlib REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(pq REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(sqlite3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(maxminddb REQUIRED IMPORTED_TARGET libmaxminddb)
pkg_check_modules(libsecret REQUIRED IMPORTED_TARGET libsecret-1)

# libcurl and libsecret are opened when first used (zorva-core's
# src/http/curl_library.cpp and src/keychain/secret_service_backend.cpp), not
# linked: targets that call them take only their headers.
add_library(zorva_curl_headers INTERFACE)
target_include_directories(zorva_curl_headers INTERFACE ${curl_INCLUDE_DIRS})
add_library(zorva_secret_headers INTERFACE)
target_include_directories(zorva_secret_headers INTERFACE ${libsecret_INCLUDE_DIRS})
target_compile_options(zorva_secret_headers INTERFACE ${libsecret_CFLAGS_OTHER})

if(ZORVA_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZORVA_BENCH)
  find_package(benchmark QUIET)
endif()

# Boost.Asio, Beast and URL are compiled once, each in its own translation unit;
# every other file sees only their headers.
add_library(zorva_asio STATIC ${CMAKE_SOURCE_DIR}/cmake/impl/asio_impl.cpp)
target_compile_definitions(zorva_asio PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED
  BOOST_ALLOW_DEPRECATED_HEADERS)
target_link_libraries(zorva_asio PUBLIC Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto)

add_library(zorva_beast STATIC ${CMAKE_SOURCE_DIR}/cmake/impl/beast_impl.cpp)
target_compile_definitions(zorva_beast PUBLIC BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(zorva_beast PUBLIC zorva_asio)

add_library(zorva_url STATIC ${CMAKE_SOURCE_DIR}/cmake/impl/url_impl.cpp)
target_compile_definitions(zorva_url PUBLIC BOOST_URL_NO_LIB BOOST_URL_STATIC_LINK)
target_link_libraries(zorva_url PUBLIC Boost::headers)

# BLAKE3: the C implementation from Debian's librust-blake3-dev, compiled here
# with its x86-64 SIMD variants.
file(GLOB ZORVA_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(GET ZORVA_BLAKE3_DIRS 0 ZORVA_BLAKE3_DIR)
if(NOT EXISTS ${ZORVA_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev")
endif()
add_library(zorva_blake3_c STATIC
  ${ZORVA_BLAKE3_DIR}/blake3.c
  ${ZORVA_BLAKE3_DIR}/blake3_dispatch.c
  ${ZORVA_BLAKE3_DIR}/blake3_portable.c
  ${ZORVA_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${ZORVA_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${ZORVA_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${ZORVA_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(zorva_blake3_c PUBLIC ${ZORVA_BLAKE3_DIR})
set_target_properties(zorva_blake3_c PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(zorva_blake3_c PRIVATE -O3 -w)
