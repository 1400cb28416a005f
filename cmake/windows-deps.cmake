# The Windows build's libraries, as scripts/windows-deps builds them into
# VELKOR_WINDOWS_DEPS, under the names the Linux build's packages give them.
if(NOT VELKOR_WINDOWS_DEPS OR NOT EXISTS "${VELKOR_WINDOWS_DEPS}/.done")
  message(FATAL_ERROR "VELKOR_WINDOWS_DEPS does not name a prefix made by scripts/windows-deps")
endif()
set(deps "${VELKOR_WINDOWS_DEPS}")

function(velkor_windows_lib target lib)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${deps}/lib/${lib}"
                        INTERFACE_INCLUDE_DIRECTORIES "${deps}/include")
endfunction()

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${deps}/include"
                      INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${deps}/include")

velkor_windows_lib(simdjson::simdjson libsimdjson.a)
velkor_windows_lib(SQLite::SQLite3 libsqlite3.a)
velkor_windows_lib(ICU::uc libicuuc.a)
set_target_properties(ICU::uc PROPERTIES INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
velkor_windows_lib(CURL::libcurl libcurl.a)
set_target_properties(CURL::libcurl PROPERTIES INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
                      INTERFACE_LINK_LIBRARIES "ws2_32;bcrypt;advapi32;crypt32;secur32")
velkor_windows_lib(velkor_nettle libnettle.a)
velkor_windows_lib(velkor_hogweed libhogweed.a)
velkor_windows_lib(WebP::webp libwebp.a)
velkor_windows_lib(EXPAT::EXPAT libexpat.a)
set_target_properties(EXPAT::EXPAT PROPERTIES INTERFACE_COMPILE_DEFINITIONS XML_STATIC)

# Hashes whose state is saved (nettle), Ed25519 (hogweed), HMAC and random bytes (BCrypt).
add_library(velkor_crypto INTERFACE)
target_link_libraries(velkor_crypto INTERFACE velkor_hogweed velkor_nettle bcrypt)
add_library(velkor::crypto ALIAS velkor_crypto)
