# Header-only libraries reach the cross build through a build-tree include
# folder that links to their installed headers, so the cross compiler never
# sees the host's /usr/include.
set(TARVO_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${TARVO_THIRD_PARTY_INCLUDE})
foreach(_header_dir nlohmann fmt)
  if(NOT EXISTS /usr/include/${_header_dir})
    message(FATAL_ERROR "/usr/include/${_header_dir} is missing: run scripts/bootstrap")
  endif()
  file(CREATE_LINK /usr/include/${_header_dir} ${TARVO_THIRD_PARTY_INCLUDE}/${_header_dir} SYMBOLIC)
endforeach()

add_library(tarvo_third_party INTERFACE)
target_include_directories(tarvo_third_party SYSTEM INTERFACE ${TARVO_THIRD_PARTY_INCLUDE})
target_compile_definitions(tarvo_third_party INTERFACE FMT_HEADER_ONLY)

if(WIN32)
  # The product must need only Windows' own DLLs, so zlib comes from its
  # static archive: the import library would make it load zlib1.dll, which a
  # Windows machine does not have. Own cache names, so that a build folder
  # configured before never keeps the import library.
  find_path(TARVO_ZLIB_INCLUDE_DIR zlib.h REQUIRED)
  find_library(TARVO_ZLIB_ARCHIVE NAMES libz.a REQUIRED)
  add_library(tarvo_zlib_static STATIC IMPORTED)
  set_target_properties(tarvo_zlib_static PROPERTIES
    IMPORTED_LOCATION ${TARVO_ZLIB_ARCHIVE}
    INTERFACE_INCLUDE_DIRECTORIES ${TARVO_ZLIB_INCLUDE_DIR})
  target_link_libraries(tarvo_third_party INTERFACE tarvo_zlib_static)
else()
  find_package(ZLIB REQUIRED)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(Threads REQUIRED)
  target_link_libraries(tarvo_third_party INTERFACE ZLIB::ZLIB CURL::libcurl OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()
