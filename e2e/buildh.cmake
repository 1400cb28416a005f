# Writes the build settings of a test build of the program (build.h) with the
# release key that velkor-release-sign made for it: cmake -P, with IN, OUT,
# KEY_FILE, MANIFEST and the VELKOR_* values given by -D.
file(READ "${KEY_FILE}" VELKOR_RELEASE_KEY)
string(STRIP "${VELKOR_RELEASE_KEY}" VELKOR_RELEASE_KEY)
file(READ "${MANIFEST}" VELKOR_MANIFEST)
configure_file("${IN}" "${OUT}" @ONLY)
