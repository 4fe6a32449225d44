// Where this build put the programs and files the tests run or read. The paths are compiled in
// build_paths.cpp, a small object of each test's own, so that the tests' objects carry no
// absolute path: they are then the same in every checkout and the compiler cache serves them to
// another clone of the tree.
#pragma once

namespace build_paths {

extern const char* const quor;              // the door
extern const char* const setup;             // the setup editor
extern const char* const modemsim;          // the simulator's command
extern const char* const modemcheck;        // the modem check
extern const char* const refuse_chmod_lib;  // preloaded stand-in for a file system refusing chmod
extern const char* const full_disk_lib;     // preloaded stand-in for a full file system
extern const char* const source_dir;        // the top of the source tree

}  // namespace build_paths
