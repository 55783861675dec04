#ifndef QOR_CONTROLLER_PROGRAMDIR_H
#define QOR_CONTROLLER_PROGRAMDIR_H

#include <initializer_list>
#include <string>

// The folder of the running program (from /proc/self/exe), where the files of its build are
// found: ../plugin/qlt507d.so and ../simulator/qlt507d-sim in the build tree.
std::string ProgramDir();

// The first of `candidates` (paths relative to ProgramDir) that exists, else the first.
std::string BesideProgram(std::initializer_list<const char*> candidates);

#endif
