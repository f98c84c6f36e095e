# Every outside library comes from a Debian package (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS locale regex filesystem system thread chrono date_time)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
if(CORVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The dynamic loader has no package to find; this names its library as a
# target, since every link item is one (CorvaneTargets.cmake).
add_library(corvane::dl INTERFACE IMPORTED)
set_target_properties(corvane::dl PROPERTIES INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS}")
