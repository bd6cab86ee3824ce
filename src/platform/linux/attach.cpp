// The ELF loader runs these when the shared library is loaded and unloaded
// (also at the process's normal exit, while our threads still run).
#include "platform/library.h"

namespace {

__attribute__((constructor)) void OnLoad()
{
    LibraryAttach();
}

__attribute__((destructor)) void OnUnload()
{
    LibraryDetach();
}

}  // namespace
