// Each test defines only the paths it uses (quor_test_paths() in cmake/test_paths.cmake).
#include "build_paths.hpp"

namespace build_paths {

#ifdef QUOR_BINARY
const char* const quor = QUOR_BINARY;
#endif
#ifdef SETUP_BIN
const char* const setup = SETUP_BIN;
#endif
#ifdef MODEMSIM_BIN
const char* const modemsim = MODEMSIM_BIN;
#endif
#ifdef MODEMCHECK_BIN
const char* const modemcheck = MODEMCHECK_BIN;
#endif
#ifdef REFUSE_CHMOD_LIB
const char* const refuse_chmod_lib = REFUSE_CHMOD_LIB;
#endif
#ifdef FULL_DISK_LIB
const char* const full_disk_lib = FULL_DISK_LIB;
#endif
#ifdef QUOR_SOURCE_DIR
const char* const source_dir = QUOR_SOURCE_DIR;
#endif

}  // namespace build_paths
