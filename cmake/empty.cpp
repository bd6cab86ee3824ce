// The shared library is built from the internal archive; this unit only gives CMake a source.
