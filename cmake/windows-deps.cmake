# The third-party libraries of the Windows build (cmake/mingw-w64-x86_64.cmake),
# as imported targets under the names the Linux build finds them by.
# scripts/build-windows.sh prepares the folders:
#   ZW_WIN_HEADERS  a folder whose include/ holds only boost/ and nlohmann/
#                   (Debian's header-only libraries, never /usr/include itself,
#                   whose glibc headers must not reach a Windows build)
#   ZW_WIN_SODIUM   libsodium cross-built as a static library (include/, lib/)
#   ZW_WIN_OPENSSL  OpenSSL cross-built as static libraries (include/, lib/)
#   ZW_WIN_LIBZIP   zlib and libzip cross-built as static libraries (include/,
#                   lib/libz.a, lib/libzip.a: scripts/build-libzip.sh)
#   ZW_WIN_GTEST    GoogleTest cross-built as static libraries (include/,
#                   lib/libgtest.a, lib/libgtest_main.a), for the unit tests
set(ZW_WIN_HEADERS "" CACHE PATH "Header-only libraries for the Windows build")
set(ZW_WIN_SODIUM "" CACHE PATH "libsodium cross-built for Windows")
set(ZW_WIN_OPENSSL "" CACHE PATH "OpenSSL cross-built for Windows")
set(ZW_WIN_LIBZIP "" CACHE PATH "zlib and libzip cross-built for Windows")
set(ZW_WIN_GTEST "" CACHE PATH "GoogleTest cross-built for Windows")
foreach(v ZW_WIN_HEADERS ZW_WIN_SODIUM ZW_WIN_OPENSSL ZW_WIN_LIBZIP)
  if(NOT IS_DIRECTORY "${${v}}/include")
    message(FATAL_ERROR "${v} (${${v}}) has no include/: run scripts/build-windows.sh")
  endif()
endforeach()

# Windows 10 and later; no min/max macros from windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX)
# g++ 12 at -O3 reports impossible sizes and uninitialised bytes in inlined
# std::string code (known false positives of its flow analysis): warnings,
# not errors.
add_compile_options(-Wno-error=stringop-overflow -Wno-error=maybe-uninitialized -Wno-error=array-bounds
                    -Wno-error=stringop-overread -Wno-error=restrict)
# One self-contained program: the C++ runtime, winpthreads and libgcc
# linked in, so that only Windows' own DLLs are needed; a Release build
# without symbols.
add_link_options(-static $<$<CONFIG:Release>:-s>)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ZW_WIN_HEADERS}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock;bcrypt")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ZW_WIN_HEADERS}/include")

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION "${ZW_WIN_OPENSSL}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${ZW_WIN_OPENSSL}/include" INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32;user32;bcrypt")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION "${ZW_WIN_OPENSSL}/lib/libssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${ZW_WIN_OPENSSL}/include" INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION "${ZW_WIN_LIBZIP}/lib/libz.a"
  INTERFACE_INCLUDE_DIRECTORIES "${ZW_WIN_LIBZIP}/include")
# ZIP_STATIC: zip.h declares the functions of a static library, not a DLL's.
add_library(zw_libzip INTERFACE)
target_include_directories(zw_libzip SYSTEM INTERFACE "${ZW_WIN_LIBZIP}/include")
target_compile_definitions(zw_libzip INTERFACE ZIP_STATIC)
# An imported archive that names what it needs, so that the link line puts
# zlib after it wherever else zlib is linked first.
add_library(zw_libzip_archive STATIC IMPORTED)
set_target_properties(zw_libzip_archive PROPERTIES IMPORTED_LOCATION "${ZW_WIN_LIBZIP}/lib/libzip.a"
                                                   INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;advapi32;bcrypt")
target_link_libraries(zw_libzip INTERFACE zw_libzip_archive)

add_library(zw_sodium INTERFACE)
target_include_directories(zw_sodium SYSTEM INTERFACE "${ZW_WIN_SODIUM}/include")
target_compile_definitions(zw_sodium INTERFACE SODIUM_STATIC)
target_link_libraries(zw_sodium INTERFACE "${ZW_WIN_SODIUM}/lib/libsodium.a" Threads::Threads)

if(ZW_TESTS)
  if(NOT IS_DIRECTORY "${ZW_WIN_GTEST}/include")
    message(FATAL_ERROR "ZW_WIN_GTEST (${ZW_WIN_GTEST}) has no include/: run scripts/build-windows.sh")
  endif()
  add_library(GTest::gtest STATIC IMPORTED)
  set_target_properties(GTest::gtest PROPERTIES IMPORTED_LOCATION "${ZW_WIN_GTEST}/lib/libgtest.a"
    INTERFACE_INCLUDE_DIRECTORIES "${ZW_WIN_GTEST}/include" INTERFACE_LINK_LIBRARIES Threads::Threads)
  add_library(GTest::gtest_main STATIC IMPORTED)
  set_target_properties(GTest::gtest_main PROPERTIES IMPORTED_LOCATION "${ZW_WIN_GTEST}/lib/libgtest_main.a"
    INTERFACE_LINK_LIBRARIES GTest::gtest)
endif()
