// SANE's reader threads, as Debian builds them, run with asynchronous cancellation and allocate
// memory: a pthread_cancel from sane_cancel, or from sane_read at the end of a page, that lands
// inside malloc or free leaves a lock of the allocator held, and the program freezes in the
// backend's pthread_join or in the next allocation. Cancels asked for from a SANE library are
// dropped here: the backend closes its end of the pipe first, so the reader's next write fails
// and the reader ends by itself, and the join returns. Every other cancel goes through.
//
// The backends are loaded at run time and find this definition only because every program that
// links the scanner layer exports it (see CMakeLists.txt).
#include <dlfcn.h>
#include <pthread.h>

#include <cstring>

extern "C" int pthread_cancel(pthread_t thread)
{
    using Cancel = int (*)(pthread_t);
    static const auto next = reinterpret_cast<Cancel>(dlsym(RTLD_NEXT, "pthread_cancel"));
    Dl_info caller{};
    if (dladdr(__builtin_return_address(0), &caller) && caller.dli_fname &&
        std::strstr(caller.dli_fname, "libsane"))
        return 0;
    return next(thread);
}
