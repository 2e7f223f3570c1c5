// Scratch space of the unit tests: every file or directory a test makes
// lies below $TMPDIR, which the test driver (ctest, see cmake/scratch.cmake)
// points at the run's own directory in the build tree and removes when the
// run ends; /tmp only when TMPDIR is unset or not an absolute name.  Owns
// nothing; ScratchTemplate only builds the name for mkdtemp/mkstemp.
#pragma once

#include <cstdlib>
#include <string>

// "<scratch directory>/<name>", name ending in XXXXXX for mkdtemp/mkstemp.
inline std::string ScratchTemplate(const std::string& name)
{
    const char* env = getenv("TMPDIR");
    std::string dir = env != nullptr && env[0] == '/' ? env : "/tmp";
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir + "/" + name;
}
